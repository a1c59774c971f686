#include "logging/log_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bounded_text.h"
#include "common/window_port.h"
#include "logging/logs.h"

namespace tarnovex {
namespace {

// A rotated name is at most 61 characters; the room above that holds a "-N" suffix.
constexpr std::size_t rotated_name_capacity = 80;
// How many suffixed names a rotation tries before it leaves the file to grow.
constexpr int rotation_suffix_limit = 999;
// A producer whose record keeps meeting a full pending text (other producers refilling it
// between its flush and its append) gives up waiting after this many flushes and cuts.
constexpr int append_attempts = 8;

std::atomic<std::time_t> fixed_time{0};
std::atomic<void (*)(const char*)> write_hook{nullptr};

constexpr int renamed = 1;
constexpr int name_taken = 0;
constexpr int rename_failed = -1;

// Renames without replacing an existing file, so a rotated copy is never lost.
int rename_if_free(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return renamed;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace rename: a hard link fails on a taken name.
        if (::link(from, to) == 0) {
            ::unlink(from);
            return renamed;
        }
    }
    return errno == EEXIST ? name_taken : rename_failed;
}

}  // namespace

void set_log_time_for_test(std::time_t when) {
    fixed_time.store(when);
}

std::tm log_local_time() {
    std::time_t now = fixed_time.load();
    if (now == 0) {
        now = std::time(nullptr);
    }
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

void rotated_log_name(char* out, std::size_t bound, const char* file_name, const std::tm& t) {
    format_bounded(out, bound, "%s.%d_%d_%d_%d_%d_%d", file_name, t.tm_year + 1900, t.tm_mon + 1,
                   t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::recursive_mutex& log_append_lock(LogChannel& log) {
    return log.appends_under_settings_lock ? settings_lock() : log.own_append_lock;
}

char read_log_mode(const LogChannel& log) {
    if (log.mode_field == nullptr) {
        return '2';
    }
    std::lock_guard<std::recursive_mutex> hold(settings_lock());
    return log.mode_field(settings())[0];
}

int rotate_log_file(const char* file_name, const std::tm& local) {
    char base[rotated_name_capacity];
    rotated_log_name(base, sizeof base, file_name, local);
    int result = rename_if_free(file_name, base);
    for (int suffix = 1; suffix <= rotation_suffix_limit && result == name_taken; ++suffix) {
        char name[rotated_name_capacity];
        format_bounded(name, sizeof name, "%s-%d", base, suffix);
        result = rename_if_free(file_name, name);
    }
    return result == renamed ? 1 : -1;
}

void set_log_write_hook_for_test(void (*hook)(const char* file_name)) {
    write_hook.store(hook);
}

void write_log_file(const char* file_name, const char* bytes, std::size_t count) {
    if (void (*hook)(const char*) = write_hook.load()) {
        hook(file_name);
    }
    // Logs carry addresses and headers: only their owner may read them.
    int fd = ::open(file_name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return;
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    if (size > log_rotation_size) {
        rotate_log_file(file_name, log_local_time());
    }
}

int append_log_record(LogChannel& log, std::string_view record) {
    for (int attempt = 1;; ++attempt) {
        bool flush_now = false;
        {
            std::lock_guard<std::recursive_mutex> hold(log_append_lock(log));
            std::size_t room = log.capacity - 1 - log.pending_length;
            if (record.size() <= room || log.pending_length == 0 || attempt >= append_attempts) {
                std::size_t n = record.size() < room ? record.size() : room;
                std::memcpy(log.pending + log.pending_length, record.data(), n);
                log.pending_length += n;
                log.pending[log.pending_length] = '\0';
                flush_now = log.pending_length >= log.threshold;
                if (!flush_now) {
                    return 1;
                }
            }
        }
        // Either the record did not fit (flush, then try again) or the threshold is reached.
        flush_log(log);
        if (flush_now) {
            return 1;
        }
    }
}

int flush_log(LogChannel& log) {
    std::lock_guard<std::mutex> flushing(log.flush_lock);
    char mode = '2';
    std::size_t count = 0;
    {
        // Producers of the access log append under the settings lock alone, so the text is
        // taken and emptied in one step under it.
        std::unique_lock<std::recursive_mutex> settings_hold;
        if (log.mode_field != nullptr) {
            settings_hold = std::unique_lock<std::recursive_mutex>(settings_lock());
            mode = log.mode_field(settings())[0];
        }
        std::lock_guard<std::recursive_mutex> hold(log_append_lock(log));
        count = log.pending_length;
        if (count == 0) {
            return 1;
        }
        std::memcpy(log.scratch, log.pending, count + 1);
        log.pending_length = 0;
        log.pending[0] = '\0';
    }

    if (mode == '0' || mode == '2') {
        std::size_t cut = 0;
        if (log.pane_length + count > log.pane_limit) {
            cut = count < log.pane_length ? count : log.pane_length;
        }
        log.pane_length = log.pane_length - cut + count;
        window_port().edit_pane(log.pane, static_cast<int>(cut), log.scratch);
    }
    if (mode == '1' || mode == '2') {
        write_log_file(log.file_name, log.scratch, count);
    }
    return 1;
}

void reset_log_channel(LogChannel& log) {
    std::lock_guard<std::mutex> flushing(log.flush_lock);
    std::lock_guard<std::recursive_mutex> hold(log_append_lock(log));
    log.pending_length = 0;
    log.pending[0] = '\0';
    log.pane_length = 0;
}

}  // namespace tarnovex
