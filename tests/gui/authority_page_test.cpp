// The certificate authority on the HTTPS page of the real window: choosing Inspect makes it,
// the fingerprint shown is the certificate's, Export writes the certificate and never the
// key, New and a damaged pair ask first, and the start in Inspect readies it the same way.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "command_test_support.h"
#include "common/controls.h"
#include "common/message_output.h"
#include "common/texts.h"
#include "common/window_port.h"
#include "gui_support.h"
#include "https_page_support.h"
#include "settings/settings.h"
#include "tls/authority.h"

using namespace command_tests;
using namespace https_page_tests;
using gui_support::WindowFixture;
namespace ctl = tarnovex::control;

namespace {

const QString certificate_file = QString::fromLatin1(tarnovex::ca_certificate_file_name);
const QString key_file = QString::fromLatin1(tarnovex::ca_key_file_name);

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

int file_mode(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0
               ? static_cast<int>(status.st_mode & 07777)
               : -1;
}

// The SHA-256 of the certificate's DER, worked out here from the PEM text alone, in the form
// a browser shows it.
QString fingerprint_of(const QString& path) {
    const QByteArray pem = file_bytes(path);
    const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    const qsizetype from = pem.indexOf(begin);
    const qsizetype to = pem.indexOf("-----END CERTIFICATE-----");
    if (from < 0 || to < from) {
        return QStringLiteral("(no certificate in %1)").arg(path);
    }
    const QByteArray der =
        QByteArray::fromBase64(pem.mid(from + begin.size(), to - from - begin.size()));
    return QString::fromLatin1(
        QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex(':').toUpper());
}

QString shown_fingerprint(const MainWindow& window) {
    return control<QLineEdit>(window, ctl::ca_fingerprint_value)->text();
}

QString text_of(int number) {
    return QString::fromUtf8(tarnovex::text(number));
}

// The start of a box whose text fills in a reason: its caption and the text before "%s".
QString box_start(int text_number) {
    return text_of(tarnovex::caption_authority) + " | " + text_of(text_number).section("%s", 0, 0);
}

// Answers the next save dialog with `path`, or cancels it when `path` is empty. Gives up
// after ten seconds without one, so a case that never opens it fails instead of hanging.
std::shared_ptr<bool> answer_save_dialog(const QString& path) {
    auto seen = std::make_shared<bool>(false);
    auto* poll = new QTimer(qApp);
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen, deadline, path] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            if (deadline->hasExpired()) {
                poll->stop();
                poll->deleteLater();
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        *seen = true;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, as the Save button
    });
    poll->start();
    return seen;
}

QByteArray inspect_data() {
    SettingsData data;
    data.behind_end = {"HTTPS_MODE",      "inspect", "HTTPS_EXTRA_CA",  "0",
                       "HTTPS_PORT_LIST", "443",     "HTTPS_PASS_LIST", "EXTRA_END"};
    return data.text();
}

// A pair that is there but cannot be used: the certificate is not PEM.
void write_damaged_pair() {
    write_file(certificate_file, "not a certificate\n");
    write_file(key_file, "not a key either\n");
    QFile::setPermissions(key_file, QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace

class AuthorityPage : public QObject {
    Q_OBJECT

  private slots:
    // The authority is the process's: each case begins with none in the folder or loaded.
    void init() {
        QFile::remove(certificate_file);
        QFile::remove(key_file);
        tarnovex::load_authority(".");
    }

    void choosing_inspect_makes_the_authority_and_shows_its_fingerprint() {
        WindowFixture w;
        BoxRecorder boxes;
        // Nothing is made before Inspect is chosen.
        QVERIFY(!QFile::exists(certificate_file));
        QVERIFY(!QFile::exists(key_file));
        QCOMPARE(shown_fingerprint(*w), text_of(tarnovex::authority_none_shown));
        QVERIFY(control<QAbstractButton>(*w, ctl::https_inspect)->isEnabled());

        click(*w, ctl::https_inspect);
        QCOMPARE(file_mode(certificate_file), 0644);
        QCOMPARE(file_mode(key_file), 0600);
        QVERIFY(file_bytes(key_file).contains("PRIVATE KEY"));
        const QString fingerprint = fingerprint_of(certificate_file);
        QCOMPARE(fingerprint.size(), 32 * 3 - 1);
        QCOMPARE(shown_fingerprint(*w), fingerprint);
        QCOMPARE(stored_mode(), QStringLiteral("inspect"));
        QVERIFY(checked(*w, ctl::https_inspect));
        QVERIFY(!checked(*w, ctl::https_refuse));
        QCOMPARE(output_pane(*w), certificate_file + ":" + text_of(tarnovex::msg_authority_made) +
                                      "\n" + report_line(tarnovex::msg_https_mode_set, "Inspect"));
        QCOMPARE(tarnovex::changed_since_save(), 1);

        // Chosen again later, the same authority serves: nothing is made or reported anew.
        click(*w, ctl::https_tunnel);
        const QByteArray key_before = file_bytes(key_file);
        const QString pane_before = output_pane(*w);
        click(*w, ctl::https_inspect);
        QCOMPARE(file_bytes(key_file), key_before);
        QCOMPARE(shown_fingerprint(*w), fingerprint);
        QCOMPARE(output_pane(*w),
                 pane_before + report_line(tarnovex::msg_https_mode_set, "Inspect"));
        QCOMPARE(boxes.boxes(), QStringList());
        // The key is in its file alone.
        QVERIFY(!output_pane(*w).contains("PRIVATE"));
    }

    void export_writes_the_certificate_and_never_the_key() {
        WindowFixture w;
        BoxRecorder boxes;
        // Before there is an authority there is nothing to export.
        click(*w, ctl::ca_export_button);
        QCOMPARE(boxes.boxes(), QStringList({BoxRecorder::box(tarnovex::msg_authority_none,
                                                              tarnovex::caption_authority)}));
        boxes.clear();

        click(*w, ctl::https_inspect);
        const QString exported = QDir::current().filePath(QStringLiteral("for_the_browser.pem"));
        auto seen = answer_save_dialog(exported);
        click(*w, ctl::ca_export_button);
        QVERIFY(*seen);
        const QByteArray written = file_bytes(exported);
        QVERIFY(written.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(!written.contains("PRIVATE KEY"));
        QCOMPARE(written.count("-----BEGIN"), 1);
        QCOMPARE(fingerprint_of(exported), shown_fingerprint(*w));
        QVERIFY(output_pane(*w).endsWith(exported + ":" +
                                         text_of(tarnovex::msg_authority_exported) + "\n"));
        QCOMPARE(boxes.boxes(), QStringList());

        // A cancelled dialog writes nothing and reports nothing.
        const QString pane_before = output_pane(*w);
        const QString cancelled = QDir::current().filePath(QStringLiteral("cancelled.pem"));
        seen = answer_save_dialog(QString());
        click(*w, ctl::ca_export_button);
        QVERIFY(*seen);
        QVERIFY(!QFile::exists(cancelled));
        QCOMPARE(output_pane(*w), pane_before);

        // A place that cannot be written gives the box with the reason.
        seen =
            answer_save_dialog(QDir::current().filePath(QStringLiteral("no_such_folder/ca.pem")));
        click(*w, ctl::ca_export_button);
        QVERIFY(*seen);
        QCOMPARE(boxes.boxes().size(), 1);
        QVERIFY2(boxes.boxes().first().startsWith(box_start(tarnovex::msg_authority_export_failed)),
                 qPrintable(boxes.boxes().first()));
        QCOMPARE(output_pane(*w), pane_before);
    }

    void a_new_authority_asks_first_and_replaces_the_pair_only_on_yes() {
        WindowFixture w;
        BoxRecorder boxes;
        click(*w, ctl::https_inspect);
        const QString first = shown_fingerprint(*w);
        const QByteArray certificate_before = file_bytes(certificate_file);
        const QByteArray key_before = file_bytes(key_file);
        const QString question =
            BoxRecorder::box(tarnovex::msg_authority_renew_question, tarnovex::caption_authority);

        for (int answer : {tarnovex::answer_no, tarnovex::answer_cancel}) {
            boxes.clear();
            boxes.answer_with(answer);
            click(*w, ctl::ca_new_button);
            QCOMPARE(boxes.boxes(), QStringList({question}));
            QCOMPARE(shown_fingerprint(*w), first);
            QCOMPARE(file_bytes(certificate_file), certificate_before);
            QCOMPARE(file_bytes(key_file), key_before);
        }

        boxes.clear();
        boxes.answer_with(tarnovex::answer_yes);
        click(*w, ctl::ca_new_button);
        QCOMPARE(boxes.boxes(),
                 QStringList({question, BoxRecorder::box(tarnovex::msg_authority_renewed,
                                                         tarnovex::caption_authority)}));
        QVERIFY(shown_fingerprint(*w) != first);
        QCOMPARE(shown_fingerprint(*w), fingerprint_of(certificate_file));
        QVERIFY(file_bytes(key_file) != key_before);
        QCOMPARE(file_mode(certificate_file), 0644);
        QCOMPARE(file_mode(key_file), 0600);
        QCOMPARE(stored_mode(), QStringLiteral("inspect"));
    }

    void a_damaged_pair_asks_and_no_leaves_it_byte_for_byte() {
        WindowFixture w;
        BoxRecorder boxes;
        write_damaged_pair();
        const QByteArray certificate_before = file_bytes(certificate_file);
        const QByteArray key_before = file_bytes(key_file);

        for (int answer : {tarnovex::answer_no, tarnovex::answer_cancel}) {
            boxes.clear();
            boxes.answer_with(answer);
            click(*w, ctl::https_inspect);
            QCOMPARE(boxes.boxes().size(), 1);
            QVERIFY2(boxes.boxes().first().startsWith(box_start(tarnovex::msg_authority_damaged)),
                     qPrintable(boxes.boxes().first()));
            // The reason is there, in words.
            QVERIFY(boxes.boxes().first().size() >
                    box_start(tarnovex::msg_authority_damaged).size());
            QCOMPARE(file_bytes(certificate_file), certificate_before);
            QCOMPARE(file_bytes(key_file), key_before);
            QCOMPARE(file_mode(key_file), 0600);
            QCOMPARE(stored_mode(), QStringLiteral("refuse"));
            QVERIFY(checked(*w, ctl::https_refuse));
            QVERIFY(!checked(*w, ctl::https_inspect));
            QCOMPARE(shown_fingerprint(*w), text_of(tarnovex::authority_damaged_shown));
            QCOMPARE(output_pane(*w), QString());
            QCOMPARE(tarnovex::changed_since_save(), 0);
        }

        // Yes replaces the pair, and Inspect is chosen with the new one.
        boxes.clear();
        boxes.answer_with(tarnovex::answer_yes);
        click(*w, ctl::https_inspect);
        QCOMPARE(boxes.boxes().size(), 1);
        QVERIFY(file_bytes(certificate_file).startsWith("-----BEGIN CERTIFICATE-----"));
        QCOMPARE(file_mode(key_file), 0600);
        QCOMPARE(shown_fingerprint(*w), fingerprint_of(certificate_file));
        QCOMPARE(stored_mode(), QStringLiteral("inspect"));
        QVERIFY(checked(*w, ctl::https_inspect));
        QVERIFY(output_pane(*w).startsWith(certificate_file + ":" +
                                           text_of(tarnovex::msg_authority_made) + "\n"));
    }

    void the_start_in_inspect_readies_the_authority_and_a_start_in_refuse_writes_nothing() {
        {
            WindowFixture w;  // Refuse, and no authority: nothing is made.
            QVERIFY(!QFile::exists(certificate_file));
            QVERIFY(!QFile::exists(key_file));
            QCOMPARE(shown_fingerprint(*w), text_of(tarnovex::authority_none_shown));
        }
        QString made;
        {
            WindowFixture w(inspect_data());
            QCOMPARE(file_mode(certificate_file), 0644);
            QCOMPARE(file_mode(key_file), 0600);
            made = fingerprint_of(certificate_file);
            QCOMPARE(shown_fingerprint(*w), made);
            QVERIFY(checked(*w, ctl::https_inspect));
            QCOMPARE(output_pane(*w),
                     certificate_file + ":" + text_of(tarnovex::msg_authority_made) + "\n");
        }
        // An authority made earlier is read at any start, for its fingerprint and Export.
        const QByteArray key_before = file_bytes(key_file);
        tarnovex::load_authority("/nonexistent");  // none loaded in between
        WindowFixture w;
        QCOMPARE(shown_fingerprint(*w), made);
        QCOMPARE(file_bytes(key_file), key_before);
        QCOMPARE(output_pane(*w), QString());
    }

    void the_start_in_inspect_with_a_damaged_pair_asks_and_no_keeps_the_files() {
        write_damaged_pair();
        const QByteArray certificate_before = file_bytes(certificate_file);
        const QByteArray key_before = file_bytes(key_file);
        // The box opens while the window is built, over the shown window.
        auto box = answer_next_box(ctl::box_no_button);
        WindowFixture w(inspect_data());
        QVERIFY(box->answered);
        QCOMPARE(box->caption, text_of(tarnovex::caption_authority));
        QVERIFY2(box->text.startsWith(text_of(tarnovex::msg_authority_damaged).section("%s", 0, 0)),
                 qPrintable(box->text));
        QCOMPARE(box->result, tarnovex::answer_no);
        QCOMPARE(file_bytes(certificate_file), certificate_before);
        QCOMPARE(file_bytes(key_file), key_before);
        // The mode stays as the file has it, and the pane says what it lacks.
        QVERIFY(checked(*w, ctl::https_inspect));
        QCOMPARE(stored_mode(), QStringLiteral("inspect"));
        QCOMPARE(output_pane(*w), report_line(tarnovex::msg_inspect_without_authority, ".."));
        QCOMPARE(shown_fingerprint(*w), text_of(tarnovex::authority_damaged_shown));
    }

    void the_keyboard_reaches_the_authority_controls_and_they_have_names() {
        WindowFixture w;
        BoxRecorder boxes;
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        w->show_settings_page(https_page);
        control<QWidget>(*w, ctl::extra_ca_edit)->setFocus();
        QList<int> visited;
        for (int i = 0; i < 4; ++i) {
            QTest::keyClick(w->focusWidget(), Qt::Key_Tab);
            visited << w->focusWidget()->objectName().toInt();
        }
        QCOMPARE(visited, QList<int>({ctl::extra_ca_set_button, ctl::ca_fingerprint_value,
                                      ctl::ca_export_button, ctl::ca_new_button}));
        // Return on the focused New button asks its question.
        boxes.answer_with(tarnovex::answer_no);
        QTest::keyClick(w->focusWidget(), Qt::Key_Return);
        QCOMPARE(boxes.boxes(),
                 QStringList({BoxRecorder::box(tarnovex::msg_authority_renew_question,
                                               tarnovex::caption_authority)}));
        // The fingerprint is there to be read and copied, not typed over.
        auto* field = control<QLineEdit>(*w, ctl::ca_fingerprint_value);
        QVERIFY(field->isReadOnly());
        QVERIFY(field->focusPolicy() & Qt::TabFocus);
    }
};

QTEST_MAIN(AuthorityPage)
#include "authority_page_test.moc"
