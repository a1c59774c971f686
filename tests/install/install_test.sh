#!/bin/sh
# The install as a user gets it, checked from the outside.
#
#   install_test.sh tree    CMAKE CPACK BUILD_DIR SOURCE_DIR
#       installs into a temporary prefix and checks the tree, the menu entry, the icon sizes,
#       the manual pages, the changelog, the AppStream record and the launcher (with a
#       stand-in program, so no window opens)
#   install_test.sh package CMAKE CPACK BUILD_DIR SOURCE_DIR
#       builds the Debian package of the same tree and checks its fields and contents, and
#       that lintian finds no error or warning in it
#
# lintian and appstreamcli judge the package and the AppStream record when they are installed.
# Exits 0 when everything holds, 1 on the first fault (named on standard error), 77 when a
# tool the check needs is missing (./test.sh installs them all).
set -u

mode="$1"
cmake="$2"
cpack="$3"
build="$4"
source="$5"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tarnovex-install.XXXXXX")" || exit 1
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

need() {
    if ! command -v "$1" >/dev/null 2>&1; then
        echo "install test skipped: $1 is not installed (Debian package $2; ./test.sh installs it)"
        exit 77
    fi
}

# The files (not folders) under a root, one relative path a line, sorted.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

expected_files() {
    {
        echo "bin/tarnovex"
        echo "bin/tarnovex-launch"
        echo "share/applications/tarnovex.desktop"
        echo "share/doc/tarnovex/README.md"
        echo "share/doc/tarnovex/changelog.gz"
        echo "share/doc/tarnovex/copyright"
        for picture in window.png tug.png; do
            if [ -f "$source/docs/$picture" ]; then
                echo "share/doc/tarnovex/docs/$picture"
            fi
        done
        echo "share/man/man1/tarnovex.1.gz"
        echo "share/man/man1/tarnovex-launch.1.gz"
        echo "share/metainfo/tarnovex.metainfo.xml"
        for size in 32 48 256; do
            echo "share/icons/hicolor/${size}x${size}/apps/tarnovex.png"
        done
    } | LC_ALL=C sort
}

check_tree() {
    root="$1"
    expected_files >"$tmp/expected"
    files_under "$root" >"$tmp/found"
    if ! cmp -s "$tmp/expected" "$tmp/found"; then
        diff "$tmp/expected" "$tmp/found" >&2
        fail "the installed files under $root are not the expected ones (diff above)"
    fi
    for program in tarnovex tarnovex-launch; do
        [ -x "$root/bin/$program" ] || fail "bin/$program is not executable"
    done
    cmp -s "$source/README.md" "$root/share/doc/tarnovex/README.md" ||
        fail "the installed README is not the repository's"
    cmp -s "$source/debian/copyright" "$root/share/doc/tarnovex/copyright" ||
        fail "the installed copyright file is not debian/copyright"
    check_changelog "$root/share/doc/tarnovex/changelog.gz"
    for page in tarnovex tarnovex-launch; do
        gzip -t "$root/share/man/man1/$page.1.gz" 2>/dev/null ||
            fail "share/man/man1/$page.1.gz is not gzip"
        gzip -dc "$root/share/man/man1/$page.1.gz" | cmp -s - "$source/desktop/$page.1" ||
            fail "share/man/man1/$page.1.gz is not desktop/$page.1"
    done
    check_metainfo "$root/share/metainfo/tarnovex.metainfo.xml"
}

# The Debian changelog made from CHANGELOG.md: the newest entry is this version, dated and
# signed as dpkg reads it, and every item of the file's newest version is in it.
check_changelog() {
    gzip -dc "$1" >"$tmp/changelog" 2>/dev/null || fail "$1 is not gzip"
    if command -v dpkg-parsechangelog >/dev/null 2>&1; then
        dpkg-parsechangelog -l "$tmp/changelog" -S Version >"$tmp/changelog.version" 2>&1 ||
            fail "dpkg-parsechangelog cannot read the changelog: $(cat "$tmp/changelog.version")"
        [ "$(cat "$tmp/changelog.version")" = 1.8 ] ||
            fail "the changelog's newest version is '$(cat "$tmp/changelog.version")', expected 1.8"
    fi
    head -n 1 "$tmp/changelog" | grep -qx 'tarnovex (1.8) unstable; urgency=medium' ||
        fail "the changelog does not begin with the entry of 1.8: $(head -n 1 "$tmp/changelog")"
    items="$(sed -n '/^## /,$p' "$source/CHANGELOG.md" | sed -n '2,/^## /s/^- //p' | wc -l)"
    seen="$(sed -n '1,/^ -- /s/^  \* //p' "$tmp/changelog" | wc -l)"
    [ "$items" = "$seen" ] || fail "the changelog's 1.8 entry has $seen items, CHANGELOG.md $items"
}

# The AppStream record names the menu entry and the picture, and passes the validator when
# it is installed (./test.sh installs it).
check_metainfo() {
    grep -q '<launchable type="desktop-id">tarnovex.desktop</launchable>' "$1" ||
        fail "the AppStream record does not name tarnovex.desktop"
    grep -q '<image>https://[^<]*/window.png</image>' "$1" ||
        fail "the AppStream record names no screenshot of the window"
    if command -v appstreamcli >/dev/null 2>&1; then
        appstreamcli validate --no-net "$1" >"$tmp/appstream" 2>&1 ||
            fail "appstreamcli refuses the AppStream record: $(cat "$tmp/appstream")"
    else
        echo "appstreamcli is not installed: the AppStream record was not validated"
    fi
}

# The value of KEY in the entry's one group; empty when the key is absent.
entry_value() {
    sed -n "s/^$2=//p" "$1"
}

check_entry() {
    entry="$1"
    exec_line="$2"
    desktop-file-validate "$entry" >"$tmp/validate" 2>&1 ||
        fail "desktop-file-validate refuses $entry: $(cat "$tmp/validate")"
    [ -s "$tmp/validate" ] && fail "desktop-file-validate warns about $entry: $(cat "$tmp/validate")"
    while read -r key value; do
        seen="$(entry_value "$entry" "$key")"
        [ "$seen" = "$value" ] || fail "$key in the menu entry is '$seen', expected '$value'"
    done <<EOF
Type Application
Name TARNOVEX
Icon tarnovex
Categories Network;
Terminal false
EOF
    [ -n "$(entry_value "$entry" Comment)" ] || fail "the menu entry has no Comment"
    seen="$(entry_value "$entry" Exec)"
    [ "$seen" = "$exec_line" ] || fail "Exec in the menu entry is '$seen', expected '$exec_line'"
}

# WIDTHxHEIGHT of a PNG file, from its header chunk; empty when it is no PNG.
png_size() {
    signature="$(od -An -tx1 -N8 "$1" | tr -d ' \n')"
    [ "$signature" = "89504e470d0a1a0a" ] || return 0
    # The eight bytes of width and height, split into one argument each.
    # shellcheck disable=SC2046
    set -- $(od -An -tu1 -j16 -N8 "$1")
    echo "$(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4))x$(($5 * 16777216 + $6 * 65536 + $7 * 256 + $8))"
}

check_icons() {
    for size in 32 48 256; do
        seen="$(png_size "$1/share/icons/hicolor/${size}x${size}/apps/tarnovex.png")"
        [ "$seen" = "${size}x${size}" ] ||
            fail "the ${size}x${size} icon is '${seen:-no PNG}'"
    done
}

# One launch with a stand-in program that writes where it ran and with what, then exits 7.
# launch NAME EXPECTED_STATUS ENV_ASSIGNMENT... ; the launcher runs with only these variables
# and PATH.
launch() {
    name="$1"
    expected_status="$2"
    shift 2
    rm -f "$tmp/report" "$tmp/stderr"
    env -i PATH="$PATH" REPORT="$tmp/report" "$@" \
        "$prefix/bin/tarnovex-launch" "one two" --three 2>"$tmp/stderr"
    status=$?
    [ "$status" = "$expected_status" ] ||
        fail "$name: the launcher exited $status, expected $expected_status ($(cat "$tmp/stderr"))"
}

ran_in() {
    [ -f "$tmp/report" ] || fail "$1: the program did not run"
    seen="$(sed -n 1p "$tmp/report")"
    [ "$seen" = "$2" ] || fail "$1: the program ran in '$seen', expected '$2'"
    seen="$(sed -n '2,$p' "$tmp/report" | tr '\n' '|')"
    [ "$seen" = "one two|--three|" ] || fail "$1: the program got the arguments '$seen'"
}

mode_of() {
    stat -c %a "$1"
}

check_launcher() {
    # The stand-in: the installed copy under the temporary prefix is ours to replace.
    cat >"$prefix/bin/tarnovex" <<'EOF'
#!/bin/sh
pwd -P >"$REPORT"
printf '%s\n' "$@" >>"$REPORT"
exit 7
EOF
    chmod 755 "$prefix/bin/tarnovex"
    shown=QT_QPA_PLATFORM=offscreen
    base="$(cd "$tmp" && pwd -P)"

    launch "XDG_DATA_HOME set" 7 "$shown" HOME="$tmp/home1" XDG_DATA_HOME="$tmp/xdg1"
    ran_in "XDG_DATA_HOME set" "$base/xdg1/tarnovex"
    [ "$(mode_of "$tmp/xdg1/tarnovex")" = 700 ] ||
        fail "the new folder has mode $(mode_of "$tmp/xdg1/tarnovex"), expected 700"
    [ -e "$tmp/home1" ] && fail "XDG_DATA_HOME set: the launcher made a folder under HOME"

    # With no umask to narrow it, only the launcher's own mode keeps the folder private.
    (umask 000 && launch "HOME only" 7 "$shown" HOME="$tmp/home2") || exit 1
    ran_in "HOME only" "$base/home2/.local/share/tarnovex"
    [ "$(mode_of "$tmp/home2/.local/share/tarnovex")" = 700 ] ||
        fail "under umask 000 the new folder has mode $(mode_of "$tmp/home2/.local/share/tarnovex")"

    mkdir "$tmp/cwd"
    (cd "$tmp/cwd" &&
        launch "relative XDG_DATA_HOME" 7 "$shown" HOME="$tmp/home3" XDG_DATA_HOME=relative) ||
        exit 1
    ran_in "relative XDG_DATA_HOME" "$base/home3/.local/share/tarnovex"
    [ -e "$tmp/cwd/relative" ] && fail "a relative XDG_DATA_HOME was used"

    # A folder the user already has is used as it is, with its settings.
    mkdir -p "$tmp/xdg4/tarnovex"
    chmod 750 "$tmp/xdg4/tarnovex"
    echo kept >"$tmp/xdg4/tarnovex/data"
    launch "existing folder" 7 "$shown" HOME="$tmp/home4" XDG_DATA_HOME="$tmp/xdg4"
    ran_in "existing folder" "$base/xdg4/tarnovex"
    [ "$(cat "$tmp/xdg4/tarnovex/data")" = kept ] || fail "the existing data file was touched"
    [ "$(mode_of "$tmp/xdg4/tarnovex")" = 750 ] || fail "the existing folder's mode was changed"

    # Started by a relative path and through a link, it still finds the program beside it.
    mkdir "$tmp/links"
    ln -s "$prefix/bin/tarnovex-launch" "$tmp/links/tarnovex-launch"
    rm -f "$tmp/report"
    (cd "$prefix" && env -i PATH="$PATH" REPORT="$tmp/report" "$shown" XDG_DATA_HOME="$tmp/xdg5" \
        ./bin/tarnovex-launch "one two" --three)
    [ $? = 7 ] || fail "started by a relative path, the launcher did not run the program"
    ran_in "relative path" "$base/xdg5/tarnovex"
    rm -f "$tmp/report"
    env -i PATH="$PATH" REPORT="$tmp/report" "$shown" XDG_DATA_HOME="$tmp/xdg5" \
        "$tmp/links/tarnovex-launch" "one two" --three
    [ $? = 7 ] || fail "started through a link, the launcher did not run the program"
    ran_in "link" "$base/xdg5/tarnovex"

    # No display: one line that says why, and nothing made or started.
    launch "no display" 1 HOME="$tmp/home6" XDG_DATA_HOME="$tmp/xdg6"
    [ -f "$tmp/report" ] && fail "no display: the program was started"
    [ -e "$tmp/xdg6" ] && fail "no display: the folder was made"
    [ "$(wc -l <"$tmp/stderr")" = 1 ] || fail "no display: the message is not one line"
    { grep -q "desktop session" "$tmp/stderr" && grep -q "xvfb-run" "$tmp/stderr"; } ||
        fail "no display: the message does not say what is needed: $(cat "$tmp/stderr")"

    # A file where the folder should be.
    echo in the way >"$tmp/xdg7"
    launch "folder not made" 1 "$shown" HOME="$tmp/home7" XDG_DATA_HOME="$tmp/xdg7"
    [ -f "$tmp/report" ] && fail "folder not made: the program was started"
    grep -q "cannot create the folder $tmp/xdg7/tarnovex" "$tmp/stderr" ||
        fail "folder not made: the message does not name the folder: $(cat "$tmp/stderr")"
}

# The packaged program as the hardening flags and the strip leave it. lintian names a lost
# flag only as information, which --fail-on lets pass, so each is looked for here.
check_hardening() {
    readelf --file-header --program-headers --dynamic --sections --wide "$1" >"$tmp/elf" 2>&1 ||
        fail "readelf cannot read $1: $(cat "$tmp/elf")"
    grep -Eq '^ +Type: +DYN' "$tmp/elf" || fail "$1 is not position independent"
    grep -q 'GNU_RELRO' "$tmp/elf" || fail "$1 has no read-only relocations (relro)"
    grep -Eq '\(FLAGS(_1)?\).* (BIND_NOW|NOW)' "$tmp/elf" || fail "$1 is not bound at load (now)"
    readelf --dyn-syms --wide "$1" >"$tmp/symbols" 2>&1 || fail "readelf cannot list the symbols of $1"
    grep -q ' __stack_chk_fail' "$tmp/symbols" || fail "$1 has no stack protector"
    grep -Eq ' __[a-z]+_chk(@|$)' "$tmp/symbols" || fail "$1 calls no fortified function"
    for section in .symtab .comment .note; do
        grep -Eq "\] \\$section " "$tmp/elf" && fail "$1 keeps its $section section"
    done
    return 0
}

check_package() {
    arch="$(dpkg --print-architecture)"
    (cd "$build" && "$cpack" -G DEB -B "$tmp/package") >"$tmp/cpack.log" 2>&1 ||
        fail "cpack -G DEB failed: $(cat "$tmp/cpack.log")"
    deb="$tmp/package/tarnovex_1.8_$arch.deb"
    [ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$tmp/package")"

    dpkg-deb --field "$deb" Package Version Architecture Section Depends >"$tmp/fields" ||
        fail "dpkg-deb cannot read the package's fields"
    while read -r field value; do
        grep -qxF "$field $value" "$tmp/fields" || fail "the package has no '$field $value'"
    done <<EOF
Package: tarnovex
Version: 1.8
Architecture: $arch
Section: net
EOF
    # The dependency list comes from the libraries the program links, each with the lowest
    # version that provides the symbols it uses; the TLS library's among them, since Inspect
    # mode cannot start without it.
    depends="$(sed -n 's/^Depends: //p' "$tmp/fields")"
    for library in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libssl3; do
        case ", $depends," in
            *", $library (>= "*")",*) ;;
            *) fail "Depends lacks a versioned $library: $depends" ;;
        esac
    done

    mkdir "$tmp/root"
    dpkg-deb --extract "$deb" "$tmp/root" || fail "dpkg-deb cannot unpack the package"
    check_tree "$tmp/root/usr"
    check_entry "$tmp/root/usr/share/applications/tarnovex.desktop" /usr/bin/tarnovex-launch
    check_icons "$tmp/root/usr"
    # Nothing outside /usr, and the programs keep their modes in the archive itself.
    dpkg-deb --contents "$deb" >"$tmp/contents"
    outside="$(awk '{print $6}' "$tmp/contents" | grep -v '^\./usr/' | grep -vx '\./' || true)"
    [ -z "$outside" ] || fail "the package installs outside /usr: $outside"
    for program in tarnovex tarnovex-launch; do
        grep -Eq "^-rwxr-xr-x .* \./usr/bin/$program$" "$tmp/contents" ||
            fail "/usr/bin/$program is not mode 755 in the package"
    done
    # The sanitizer trees are built without the hardening, which their run-time clashes with.
    if grep -Eq '^WITH_(SANITIZERS|TSAN):BOOL=ON$' "$build/CMakeCache.txt"; then
        echo "a sanitizer tree: the hardening of its program is not checked"
    else
        check_hardening "$tmp/root/usr/bin/tarnovex"
    fi
    # lintian judges the package as Debian would; any error or warning fails.
    if command -v lintian >/dev/null 2>&1; then
        lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 ||
            fail "lintian finds errors or warnings in the package: $(cat "$tmp/lintian")"
    else
        echo "lintian is not installed: the package was not judged by it"
    fi
}

case "$mode" in
    tree)
        need desktop-file-validate desktop-file-utils
        # A space in the prefix: the menu entry must quote the launcher's path.
        prefix="$tmp/pre fix"
        "$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
            fail "cmake --install failed: $(cat "$tmp/install.log")"
        check_tree "$prefix"
        check_entry "$prefix/share/applications/tarnovex.desktop" \
            "\"$prefix/bin/tarnovex-launch\""
        check_icons "$prefix"
        check_launcher
        ;;
    package)
        need desktop-file-validate desktop-file-utils
        need dpkg-deb dpkg
        need dpkg-shlibdeps dpkg-dev
        check_package
        ;;
    *)
        fail "unknown mode $mode"
        ;;
esac
echo "install test ($mode): all checks passed"
