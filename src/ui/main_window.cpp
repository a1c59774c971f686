#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTabBar>
#include <array>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/texts.h"
#include "common/window_port.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "settings/switch_tables.h"
#include "settings/view_text.h"
#include "ui/accessible_names.h"
#include "ui/command_support.h"
#include "ui/commands.h"
#include "ui/keyboard.h"
#include "ui/qt_window_port.h"
#include "ui/window_font.h"

namespace {

// Characters each entry edit takes: one less than the bytes its command reads.
int typing_limit(int id) {
    using namespace ui_commands;
    switch (id) {
        case 1015:
            return static_cast<int>(proxy_read_bound) - 1;
        case 1037:
            return static_cast<int>(user_agent_read_bound) - 1;
        case 1023:
        case 1030:
            return static_cast<int>(rule_name_read_bound) - 1;
        case 1024:
        case 1031:
            return static_cast<int>(rule_value_read_bound) - 1;
        case 1140:
            return static_cast<int>(tarnovex::port_read_limit) - 1;
        default:
            return 0;
    }
}

// ---- the controls --------------------------------------------------------------------------

enum class Kind {
    frame,       // the panel under a tab bar; not a control of its own
    group,       // QGroupBox
    label,       // QLabel
    button,      // QPushButton
    edit,        // QLineEdit
    pane,        // QPlainTextEdit, read-only
    list,        // QListWidget
    combo,       // QComboBox
    radio,       // a radio button that only the commands check
    auto_radio,  // a radio button that checks itself and unchecks its partner
    tabs,        // QTabBar
};

struct ControlSpec {
    int id;
    Kind kind;
    const char* text;
    int x, y, width, height;
};

constexpr int client_width = 715;
constexpr int client_height = 670;
constexpr int status_bar_height = 22;
constexpr int tab_strip_height = 21;

// Settings tabs region 154, 12, 548 x 282; log tabs 154, 354, 548 x 240.
constexpr int settings_tabs = 1092;
constexpr int log_tabs = 1096;
constexpr int debug_pane = 1074;

// Columns shared by the list pages.
constexpr int list_x = 165, list_y = 96, list_width = 432, list_height = 195;
constexpr int column_x = 611, column_width = 82, column_height = 21;
constexpr int entry_y = 62, example_y = 42;

// Rows of the tag page and of the log mode rows.
constexpr int tag_top = 91, tag_step = 27;
constexpr int log_row_top = 135, log_row_step = 30;

std::vector<ControlSpec> control_specs() {
    std::vector<ControlSpec> specs = {
        // The panels under the two tab bars (no numbers: the tab controls are 1092 and 1096).
        {0, Kind::frame, "", 154, 12 + tab_strip_height, 548, 282 - tab_strip_height},
        {-1, Kind::frame, "", 154, 354 + tab_strip_height, 548, 240 - tab_strip_height},
        {settings_tabs, Kind::tabs, "", 154, 12, 548, tab_strip_height},
        {log_tabs, Kind::tabs, "", 154, 354, 548, tab_strip_height},

        // Control
        {1115, Kind::group, "Control", 7, 7, 137, 189},
        {1003, Kind::button, "Start Server", 21, 35, 110, 20},
        {1090, Kind::button, "Clear", 21, 68, 110, 20},
        {1089, Kind::button, "Stop Server", 21, 102, 110, 20},
        {1085, Kind::button, "Save", 21, 135, 110, 20},
        {1002, Kind::button, "Exit", 21, 168, 110, 20},

        // Information: six pairs on one line each, five with the value on the line below.
        {1125, Kind::group, "Information", 7, 211, 137, 383},
        {1126, Kind::label, "State:", 15, 232, 68, 16},
        {1131, Kind::label, "Stopping", 85, 232, 55, 16},
        {1134, Kind::label, "Kind:", 15, 254, 68, 16},
        {1133, Kind::label, "", 85, 254, 55, 16},
        {1135, Kind::label, "Port:", 15, 276, 68, 16},
        {1132, Kind::label, "", 85, 276, 55, 16},
        {1129, Kind::label, "Client:", 15, 298, 68, 16},
        {1086, Kind::label, "0", 85, 298, 55, 16},
        {1201, Kind::label, "Keep-Alive:", 15, 320, 68, 16},
        {1202, Kind::label, "0", 85, 320, 55, 16},
        {1127, Kind::label, "Total:", 15, 342, 68, 16},
        {1093, Kind::label, "0", 85, 342, 55, 16},
        {1194, Kind::label, "Speed of incoming:", 15, 370, 125, 16},
        {1195, Kind::label, "0", 30, 387, 110, 16},
        {1190, Kind::label, "Total size of incoming:", 15, 414, 125, 16},
        {1191, Kind::label, "0", 30, 431, 110, 16},
        {1196, Kind::label, "Speed of outgoing:", 15, 458, 125, 16},
        {1197, Kind::label, "0", 30, 475, 110, 16},
        {1192, Kind::label, "Total size of outgoing:", 15, 502, 125, 16},
        {1193, Kind::label, "0", 30, 519, 110, 16},
        {1203, Kind::label, "Total of blocking:", 15, 546, 125, 16},
        {1204, Kind::label, "0", 30, 563, 110, 16},

        // Page 0: Proxy
        {1122, Kind::label, "example) proxyhost:8080", 300, example_y, 390, 16},
        {1015, Kind::edit, "", 300, entry_y, 297, 21},
        {1013, Kind::list, "", list_x, list_y, list_width, list_height},
        {1083, Kind::button, "Registration", column_x, 62, column_width, column_height},
        {1084, Kind::button, "True", column_x, 100, column_width, column_height},
        {1080, Kind::button, "False", column_x, 133, column_width, column_height},
        {1019, Kind::button, "Dele", column_x, 166, column_width, column_height},
        {1145, Kind::button, "Batch Regist", column_x, 199, column_width, column_height},

        // Page 1: UserAgent
        {1123, Kind::label, "example) Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)", 300,
         example_y, 390, 16},
        {1037, Kind::edit, "", 300, entry_y, 297, 21},
        {1040, Kind::list, "", list_x, list_y, list_width, list_height},
        {1038, Kind::button, "Registration", column_x, 62, column_width, column_height},
        {1041, Kind::button, "True", column_x, 100, column_width, column_height},
        {1081, Kind::button, "False", column_x, 133, column_width, column_height},
        {1039, Kind::button, "Dele", column_x, 166, column_width, column_height},
        {1150, Kind::button, "Batch Regist", column_x, 199, column_width, column_height},

        // Page 2: Tug (its rows are added below)
        {1124, Kind::label,
         "TARNOVEX deletes tug by using <!-- --> when selected.\r\nIt is possible to "
         "invalidate JavaScript, JavaApplet, CSS, Flash, and animation and the image, etc.",
         165, 38, 527, 32},
        {1136, Kind::group, "", 165, 72, 527, 216},

        // Page 3: Cookie
        {1111, Kind::label,
         "TARNOVEX deletes the cookie contained in the header. However, the cookie of the "
         "description like \"COOkIe\" cannot be deleted. If invalidating <SCRIPT> and <META> "
         "with tag, the cookie can be prevented being received with JavaScript and the META "
         "tag.",
         165, 38, 527, 50},
        {1112, Kind::group, "", 165, 92, 527, 160},
        {1109, Kind::label,
         "The cookie is deleted from the received header (Set-Cookie is deleted).", 185, 112, 490,
         16},
        {1069, Kind::radio, "Yes", 205, 132, 60, 20},
        {1070, Kind::radio, "No", 285, 132, 60, 20},
        {1110, Kind::label, "The cookie is deleted from the sent header (Cookie is deleted). ", 185,
         177, 490, 16},
        {1071, Kind::radio, "Yes", 205, 197, 60, 20},
        {1072, Kind::radio, "No", 285, 197, 60, 20},

        // Page 4: OutgoingHeader
        {1116, Kind::label, "example) User-Agent", 165, example_y, 125, 16},
        {1117, Kind::label, "example) dummy", 295, example_y, 210, 16},
        {1118, Kind::label, "example) delete", 515, example_y, 90, 16},
        {1023, Kind::edit, "", 165, entry_y, 120, 21},
        {1024, Kind::edit, "", 295, entry_y, 210, 21},
        {1078, Kind::combo, "", 515, entry_y, 82, 21},
        {1026, Kind::list, "", list_x, list_y, list_width, list_height},
        {1025, Kind::button, "Registration", column_x, 62, column_width, column_height},
        {1028, Kind::button, "True", column_x, 100, column_width, column_height},
        {1029, Kind::button, "False", column_x, 133, column_width, column_height},
        {1027, Kind::button, "Dele", column_x, 166, column_width, column_height},

        // Page 5: IncomingHeader
        {1119, Kind::label, "example) Content-Type", 165, example_y, 125, 16},
        {1120, Kind::label, "example) text/html", 295, example_y, 210, 16},
        {1121, Kind::label, "example) change", 515, example_y, 90, 16},
        {1030, Kind::edit, "", 165, entry_y, 120, 21},
        {1031, Kind::edit, "", 295, entry_y, 210, 21},
        {1079, Kind::combo, "", 515, entry_y, 82, 21},
        {1032, Kind::list, "", list_x, list_y, list_width, list_height},
        {1033, Kind::button, "Registration", column_x, 62, column_width, column_height},
        {1034, Kind::button, "True", column_x, 100, column_width, column_height},
        {1036, Kind::button, "False", column_x, 133, column_width, column_height},
        {1035, Kind::button, "Dele", column_x, 166, column_width, column_height},

        // Page 6: AccessControl
        {1186, Kind::group, "Access control to TARNOVEX", 165, 45, 527, 130},
        {1183, Kind::auto_radio, "Only the machine that starts TARNOVEX can be accessed. ", 185, 70,
         490, 20},
        {1184, Kind::auto_radio, "Use from IP address within the following ranges is enabled. ",
         185, 100, 490, 20},
        {1010, Kind::edit, "", 205, 135, 120, 21},
        {1187, Kind::label, "to", 333, 137, 20, 16},
        {1185, Kind::edit, "", 355, 135, 120, 21},
        {1188, Kind::label, "", 482, 137, 60, 16},
        {1189, Kind::button, "Set", 550, 135, 82, 21},

        // Page 7: OtherSetting (its log rows are added below)
        {1143, Kind::group, "", 165, 40, 527, 225},
        {1142, Kind::label, "Please input the port (65535 from 1025). ", 180, 62, 235, 16},
        {1140, Kind::edit, "", 420, 60, 80, 21},
        {1141, Kind::button, "Registration", 510, 60, 82, 21},
        {1169, Kind::label, "HTTP Version", 180, 98, 150, 20},
        {1151, Kind::radio, "HTTP/1.1", 335, 98, 85, 20},
        {1152, Kind::radio, "HTTP/1.0", 425, 98, 85, 20},

        // Below the tabs
        {1004, Kind::pane, "", 154, 300, 180, 44},
        {1082, Kind::pane, "", 345, 300, 357, 44},
        {1137, Kind::label, "", 165, 388, 500, 15},
        {1113, Kind::label, "This is a header finally sent to the server. ", 165, 388, 248, 15},
        {1114, Kind::label, "This is a header finally sent to the client. ", 165, 388, 248, 15},
        {1175, Kind::label, "It is Log of pair of header finally sent and received", 165, 388, 500,
         15},
        {1007, Kind::pane, "", 165, 404, 526, 179},
        {1005, Kind::pane, "", 165, 404, 526, 179},
        {1006, Kind::pane, "", 165, 404, 526, 179},
        {1174, Kind::pane, "", 165, 404, 526, 179},
        // Out of sight to the right of the window; the DEBUG command writes into it.
        {1074, Kind::pane, "", 730, 25, 190, 450},
        {1008, Kind::edit, "", 7, 604, 600, 21},
        {1077, Kind::button, "DEBUG", 620, 604, 82, 21},
    };

    struct TagRow {
        int label;
        const char* text;
        int dele, pass;
    };
    constexpr std::array<TagRow, 7> left = {{{1097, "<LINK>", 1043, 1044},
                                             {1098, "<INPUT>", 1045, 1046},
                                             {1099, "<BODY>", 1047, 1048},
                                             {1100, "<FONT>", 1049, 1050},
                                             {1101, "<A>", 1051, 1052},
                                             {1102, "<IMG>", 1053, 1054},
                                             {1103, "<SCRIPT>", 1057, 1058}}};
    constexpr std::array<TagRow, 7> right = {{{1104, "<STYLE>", 1059, 1060},
                                              {1105, "<APPLET>", 1061, 1062},
                                              {1106, "<OBJECT>", 1063, 1064},
                                              {1107, "<EMBED>", 1065, 1066},
                                              {1108, "<META>", 1067, 1068},
                                              {1177, "<IFRAME>", 1178, 1179},
                                              {1176, "All", 1180, 1181}}};
    for (int row = 0; row < 7; ++row) {
        int y = tag_top + row * tag_step;
        for (auto [rows, label_x] : {std::pair{&left, 195}, std::pair{&right, 440}}) {
            const TagRow& tag = (*rows)[row];
            specs.push_back({tag.label, Kind::label, tag.text, label_x, y, 70, 20});
            specs.push_back({tag.dele, Kind::radio, "Dele", label_x + 75, y, 55, 20});
            specs.push_back({tag.pass, Kind::radio, "Pass", label_x + 135, y, 55, 20});
        }
    }

    constexpr std::array<std::pair<int, const char*>, 4> log_rows = {
        {{1170, "Access Log"},
         {1171, "Log of outgoing header"},
         {1172, "Log of incoming header"},
         {1173, "Log of both headers"}}};
    struct ModeColumn {
        const char* text;
        int x, width;
    };
    constexpr std::array<ModeColumn, 4> modes = {
        {{"GUI", 335, 55}, {"File", 395, 50}, {"GUI and File", 450, 95}, {"None", 550, 60}}};
    for (int row = 0; row < 4; ++row) {
        int y = log_row_top + row * log_row_step;
        specs.push_back({log_rows[row].first, Kind::label, log_rows[row].second, 180, y, 150, 20});
        for (int mode = 0; mode < 4; ++mode) {
            specs.push_back({1153 + row * 4 + mode, Kind::radio, modes[mode].text, modes[mode].x, y,
                             modes[mode].width, 20});
        }
    }
    return specs;
}

// Pages of the settings tabs: the controls each shows; every other page control is hidden.
std::vector<int> range(int first, int last) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

std::vector<int> joined(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> ids;
    for (const auto& part : parts) {
        ids.insert(ids.end(), part.begin(), part.end());
    }
    return ids;
}

const std::vector<std::vector<int>>& settings_pages() {
    static const std::vector<std::vector<int>> pages = {
        {1122, 1015, 1083, 1019, 1084, 1080, 1145, 1013},
        {1123, 1037, 1038, 1039, 1041, 1081, 1150, 1040},
        joined({{1124, 1136},
                range(1097, 1108),
                {1177, 1176},
                range(1043, 1054),
                range(1057, 1068),
                range(1178, 1181)}),
        {1110, 1109, 1111, 1112, 1069, 1070, 1071, 1072},
        {1116, 1117, 1118, 1025, 1027, 1028, 1029, 1023, 1024, 1078, 1026},
        {1119, 1120, 1121, 1033, 1035, 1034, 1036, 1030, 1031, 1079, 1032},
        {1183, 1184, 1185, 1010, 1187, 1188, 1186, 1189},
        joined({{1142, 1140, 1141, 1143}, range(1151, 1173)}),
    };
    return pages;
}

struct LogPage {
    int caption;
    int pane;
};
constexpr std::array<LogPage, 4> log_pages = {
    {{1137, 1007}, {1113, 1005}, {1114, 1006}, {1175, 1174}}};

// ---- the keyboard ---------------------------------------------------------------------------

// The rows of switches, each named for the accessible names of its buttons.
struct SwitchRowSpec {
    const char* name;
    std::vector<int> buttons;
};

const std::vector<SwitchRowSpec>& switch_rows() {
    static const std::vector<SwitchRowSpec> rows = {
        {"LINK", {1043, 1044}},
        {"INPUT", {1045, 1046}},
        {"BODY", {1047, 1048}},
        {"FONT", {1049, 1050}},
        {"A", {1051, 1052}},
        {"IMG", {1053, 1054}},
        {"SCRIPT", {1057, 1058}},
        {"STYLE", {1059, 1060}},
        {"APPLET", {1061, 1062}},
        {"OBJECT", {1063, 1064}},
        {"EMBED", {1065, 1066}},
        {"META", {1067, 1068}},
        {"IFRAME", {1178, 1179}},
        {"All", {1180, 1181}},
        {"Received cookie", {1069, 1070}},
        {"Sent cookie", {1071, 1072}},
        {"HTTP Version", {1151, 1152}},
        {"Access log", range(1153, 1156)},
        {"Log of outgoing header", range(1157, 1160)},
        {"Log of incoming header", range(1161, 1164)},
        {"Log of both headers", range(1165, 1168)},
        {"Access control", {1183, 1184}},
    };
    return rows;
}

// The order Tab visits the controls in: the Control buttons, the settings tabs and the
// shown page top to bottom and left to right (the Tug page a column at a time, as its tag
// list reads), the two small panes, the log tabs and the shown log, the status box, DEBUG.
// Each row of switches is one stop; the pages not shown are passed over.
const std::vector<int>& tab_chain() {
    static const std::vector<int> chain = joined({
        {1003, 1090, 1089, 1085, 1002, settings_tabs},
        {1015, 1083, 1013, 1084, 1080, 1019, 1145},
        {1037, 1038, 1040, 1041, 1081, 1039, 1150},
        range(1043, 1054),
        range(1057, 1068),
        range(1178, 1181),
        {1069, 1070, 1071, 1072},
        {1023, 1024, 1078, 1025, 1026, 1028, 1029, 1027},
        {1030, 1031, 1079, 1033, 1032, 1034, 1036, 1035},
        {1183, 1184, 1010, 1185, 1189},
        {1140, 1141},
        range(1151, 1168),
        {1004, 1082, log_tabs, 1007, 1005, 1006, 1174, 1008, 1077},
    });
    return chain;
}

// Return in an entry edit presses the button its page registers or sets with.
struct ReturnTarget {
    int edit;
    int button;
};
constexpr std::array<ReturnTarget, 9> return_targets = {{{1015, 1083},
                                                         {1037, 1038},
                                                         {1023, 1025},
                                                         {1024, 1025},
                                                         {1030, 1033},
                                                         {1031, 1033},
                                                         {1010, 1189},
                                                         {1185, 1189},
                                                         {1140, 1141}}};

// Our images and the Control buttons that show them.
struct ButtonImage {
    int button;
    int image;
};
constexpr std::array<ButtonImage, 5> button_images = {
    {{1003, 118}, {1090, 123}, {1089, 119}, {1085, 129}, {1002, 120}}};
constexpr int window_icon = 109;

// Tabs only as wide as their words need, so all eight settings tabs fit in the strip as they
// do with the toolkit the window was first drawn for.
class NarrowTabStyle : public QProxyStyle {
  public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_TabBarTabHSpace) {
            return 10;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

QString template_text(const char* text) {
    // The templates mark line breaks as CR LF; a label shows them as one break.
    return QString::fromUtf8(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

// Outside every namespace, as the resource system's initialiser demands.
static void init_images() {
    Q_INIT_RESOURCE(images);
}

QPixmap resource_image(int number) {
    static std::once_flag loaded;
    std::call_once(loaded, init_images);
    switch (number) {
        case 109:
            return QPixmap(QStringLiteral(":/images/icon_109.png"));
        case 117:
        case 118:
        case 119:
        case 120:
        case 123:
        case 129:
            return QPixmap(QStringLiteral(":/images/bitmap_%1.png").arg(number));
        default:
            return QPixmap();
    }
}

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("TARNOVEX 1.8"));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFont(window_font());
    install_switch_accessibility();
    build_menu();
    build_controls();
    build_status_bar();
}

MainWindow::~MainWindow() = default;

void MainWindow::build_controls() {
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client_area"));
    setCentralWidget(client);

    auto* narrow_tabs = new NarrowTabStyle;
    narrow_tabs->setParent(this);
    std::vector<QWidget*> frames;
    std::vector<QWidget*> groups;
    for (const ControlSpec& row : control_specs()) {
        QString text = template_text(row.text);
        QWidget* widget = nullptr;
        switch (row.kind) {
            case Kind::frame: {
                auto* frame = new QFrame(client);
                frame->setFrameStyle(QFrame::StyledPanel | QFrame::Raised);
                frames.push_back(frame);
                widget = frame;
                break;
            }
            case Kind::group: {
                auto* group = new QGroupBox(text, client);
                groups.push_back(group);
                widget = group;
                break;
            }
            case Kind::label: {
                auto* label = new QLabel(text, client);
                label->setTextFormat(Qt::PlainText);
                // One-line labels sit level with the buttons beside them; longer ones read
                // from the top.
                bool one_line = row.height <= 20;
                label->setAlignment(Qt::AlignLeft | (one_line ? Qt::AlignVCenter : Qt::AlignTop));
                label->setWordWrap(!one_line);
                widget = label;
                break;
            }
            case Kind::button: {
                auto* button = new CommandButton(text, client);
                button->setAutoDefault(false);
                int id = row.id;
                connect(button, &QPushButton::clicked, this, [this, id] { command(id); });
                widget = button;
                break;
            }
            case Kind::edit: {
                auto* edit = new QLineEdit(client);
                // The commands read each entry edit into a fixed buffer; stopping the typing
                // there shows the limit instead of cutting the text silently.
                if (int limit = typing_limit(row.id); limit > 0) {
                    edit->setMaxLength(limit);
                }
                // The status box only shows what the engine wrote last.
                edit->setReadOnly(row.id == tarnovex::control::status_box);
                widget = edit;
                break;
            }
            case Kind::pane: {
                auto* pane = new QPlainTextEdit(client);
                pane->setReadOnly(true);
                pane->setUndoRedoEnabled(false);
                // A pane read from the keyboard: the arrow keys move through its lines.
                pane->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
                if (row.id == debug_pane) {
                    // Out of sight, so out of the Tab chain too.
                    pane->setFocusPolicy(Qt::NoFocus);
                }
                widget = pane;
                break;
            }
            case Kind::list:
                widget = new QListWidget(client);
                break;
            case Kind::combo:
                widget = new QComboBox(client);
                break;
            case Kind::radio:
            case Kind::auto_radio: {
                auto* radio =
                    new SwitchButton(text, client,
                                     row.kind == Kind::radio ? SwitchButton::Marks::by_command
                                                             : SwitchButton::Marks::automatic);
                int id = row.id;
                connect(radio, &QRadioButton::clicked, this, [this, id] { command(id); });
                widget = radio;
                break;
            }
            case Kind::tabs: {
                auto* tabs = new QTabBar(client);
                tabs->setExpanding(false);
                tabs->setDrawBase(false);
                tabs->setStyle(narrow_tabs);
                if (row.id == settings_tabs) {
                    connect(tabs, &QTabBar::currentChanged, this,
                            [this](int index) { show_settings_page(index); });
                } else {
                    connect(tabs, &QTabBar::currentChanged, this,
                            [this](int index) { show_log_page(index); });
                }
                widget = tabs;
                break;
            }
        }
        if (row.id > 0) {
            widget->setObjectName(QString::number(row.id));
        }
        widget->setGeometry(row.x, row.y, row.width, row.height);
    }
    // Group boxes and tab panels are drawn under the controls that sit on them.
    for (QWidget* group : groups) {
        group->lower();
    }
    for (QWidget* frame : frames) {
        frame->lower();
    }
    build_keyboard();
    name_controls(*this);
}

void MainWindow::build_keyboard() {
    for (const SwitchRowSpec& spec : switch_rows()) {
        std::vector<SwitchButton*> buttons;
        for (int id : spec.buttons) {
            auto* button = control<SwitchButton>(id);
            // A switch names its row and its choice: "SCRIPT Dele", "Access log File".
            button->setAccessibleName(QString::fromUtf8(spec.name) + QLatin1Char(' ') +
                                      button->text().trimmed());
            buttons.push_back(button);
        }
        new SwitchRow(this, std::move(buttons));
    }
    std::vector<QWidget*> chain;
    for (int id : tab_chain()) {
        chain.push_back(control<QWidget>(id));
    }
    set_tab_chain(chain);
    for (const ReturnTarget& target : return_targets) {
        if (auto* edit = control<QLineEdit>(target.edit)) {
            int id = target.button;
            connect(edit, &QLineEdit::returnPressed, this, [this, id] { command(id); });
        }
    }
}

void MainWindow::build_menu() {
    struct Item {
        int id;
        const char* text;
    };
    auto add_menu = [this](const char* title, std::initializer_list<Item> items) {
        QMenu* menu = menuBar()->addMenu(QString::fromLatin1(title));
        for (const Item& item : items) {
            QAction* action = menu->addAction(QString::fromLatin1(item.text));
            action->setObjectName(QString::number(item.id));
            int id = item.id;
            connect(action, &QAction::triggered, this, [this, id] { command(id); });
        }
    };
    add_menu("File(&F)", {{40004, "Save(&S)"}, {102, "Exit(&X)"}});
    add_menu("Help(&O)", {{105, "How to use(C&)"}, {103, "About TARNOVEX(&D)"}});
}

void MainWindow::build_status_bar() {
    // Right edges of the four parts, in pixels from the window's left.
    constexpr std::array<int, status_part_count> part_right = {235, 470, 585, 700};
    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("status_bar"));
    bar->setSizeGripEnabled(false);
    bar->setFixedHeight(status_bar_height);
    bar->setFont(status_bar_font());
    int left = 0;
    for (int part = 0; part < status_part_count; ++part) {
        auto* label = new QLabel(bar);
        label->setObjectName(QStringLiteral("status_part_%1").arg(part));
        label->setTextFormat(Qt::PlainText);
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setGeometry(left, 2, part_right[part] - left - 2, status_bar_height - 3);
        status_labels_[part] = label;
        left = part_right[part];
    }
    setStatusBar(bar);
}

void MainWindow::layout_main_window() {
    // Every control already sits where control_specs puts it; what is left is the window:
    // a fixed client area below the menu bar, with the status bar as its last row, at the
    // top left of the screen.
    centralWidget()->setFixedSize(client_width, client_height - status_bar_height);
    statusBar()->setFixedWidth(client_width);
    adjustSize();
    setFixedSize(sizeHint());
    move(0, 0);
}

void MainWindow::command(int id) {
    switch (id) {
        case 1002:
        case 102:
            close();
            return;
        case 40004:
            command(1085);
            return;
        default:
            break;
    }
    if (handle_server_command(*this, id)) {
        return;
    }
    if (handle_list_command(*this, id)) {
        return;
    }
    if (handle_switch_command(*this, id)) {
        return;
    }
    handle_dialog_command(*this, id);
}

void MainWindow::hide_all_pages() {
    for (const auto& page : settings_pages()) {
        for (int id : page) {
            if (auto* widget = control<QWidget>(id)) {
                widget->hide();
            }
        }
    }
}

void MainWindow::show_settings_page(int index) {
    hide_all_pages();
    const auto& pages = settings_pages();
    if (index < 0 || index >= static_cast<int>(pages.size())) {
        return;
    }
    for (int id : pages[index]) {
        if (auto* widget = control<QWidget>(id)) {
            widget->show();
        }
    }
    auto* tabs = control<QTabBar>(settings_tabs);
    if (tabs != nullptr && tabs->currentIndex() != index && index < tabs->count()) {
        QSignalBlocker quiet(tabs);
        tabs->setCurrentIndex(index);
    }
}

void MainWindow::show_log_page(int index) {
    for (const LogPage& page : log_pages) {
        for (int id : {page.caption, page.pane}) {
            if (auto* widget = control<QWidget>(id)) {
                widget->hide();
            }
        }
    }
    if (index < 0 || index >= static_cast<int>(log_pages.size())) {
        return;
    }
    for (int id : {log_pages[index].caption, log_pages[index].pane}) {
        if (auto* widget = control<QWidget>(id)) {
            widget->show();
        }
    }
    // Lines that came while the pane was hidden were laid out for no view.
    show_newest_line(control<QPlainTextEdit>(log_pages[index].pane));
    auto* tabs = control<QTabBar>(log_tabs);
    if (tabs != nullptr && tabs->currentIndex() != index && index < tabs->count()) {
        QSignalBlocker quiet(tabs);
        tabs->setCurrentIndex(index);
    }
}

void MainWindow::set_status_part(int part, const QString& text) {
    if (part >= 0 && part < status_part_count) {
        status_labels_[part]->setText(text);
    }
}

QString MainWindow::status_part(int part) const {
    if (part < 0 || part >= status_part_count) {
        return {};
    }
    return status_labels_[part]->text();
}

void MainWindow::refresh_status_bar() {
    for (int part = 0; part < status_part_count; ++part) {
        set_status_part(part, QString::fromUtf8(tarnovex::status_bar_text(part).text));
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The close sequence waits on the GUI thread; a second close arriving meanwhile (a
    // queued Exit, say) must not start it again.
    if (closing_) {
        event->ignore();
        return;
    }
    closing_ = true;
    bool closes = run_close_sequence(*this);
    closing_ = false;
    if (closes) {
        event->accept();
        emit closed();
    } else {
        event->ignore();
    }
}

MainWindow* build_main_window() {
    tarnovex::load_texts();
    install_qt_window_port();

    auto* window = new MainWindow;
    set_qt_port_window(window);
    for (const ButtonImage& entry : button_images) {
        QPixmap image = resource_image(entry.image);
        auto* button = window->control<QPushButton>(entry.button);
        if (button != nullptr && !image.isNull()) {
            // The image carries the button's words; the text stays for the screen readers.
            button->setAccessibleName(button->text());
            button->setToolTip(button->text());
            button->setText(QString());
            button->setIcon(QIcon(image));
            button->setIconSize(image.size());
        }
    }
    window->setWindowIcon(QIcon(resource_image(window_icon)));

    // A file that does not load shows its box (owned by the still hidden window) and ends
    // the process here.
    tarnovex::load_settings_or_exit();

    show_proxy_list(*window);
    show_user_agent_list(*window);
    show_send_rules(*window);
    show_recv_rules(*window);
    show_access_control(*window);

    for (int id : {1078, 1079}) {
        auto* operations = window->control<QComboBox>(id);
        QStringList words = {QString::fromUtf8(tarnovex::text(tarnovex::word_change)),
                             QString::fromUtf8(tarnovex::text(tarnovex::word_delete)),
                             QString::fromUtf8(tarnovex::text(tarnovex::word_add))};
        words.sort();
        operations->addItems(words);
        operations->setCurrentIndex(0);
    }

    window->hide_all_pages();
    show_switches(*window);
    window->layout_main_window();

    {
        std::lock_guard<std::recursive_mutex> hold(tarnovex::settings_lock());
        window->control<QLabel>(1132)->setText(QString::fromUtf8(tarnovex::settings().TARN_PORT));
    }
    window->control<QLabel>(1133)->setText(QStringLiteral("None"));

    window->show_settings_page(0);
    window->show_log_page(0);

    auto* settings_tab_bar = window->control<QTabBar>(settings_tabs);
    for (int number = 1631; number <= 1638; ++number) {
        settings_tab_bar->addTab(QString::fromUtf8(tarnovex::text(number)));
    }
    settings_tab_bar->setCurrentIndex(0);
    auto* log_tab_bar = window->control<QTabBar>(log_tabs);
    for (int number = 1639; number <= 1642; ++number) {
        log_tab_bar->addTab(QString::fromUtf8(tarnovex::text(number)));
    }
    log_tab_bar->setCurrentIndex(0);

    window->show();
    window->repaint();
    window->refresh_status_bar();
    return window;
}
