#pragma once
// Every control of the window by name. The numbers are the window's own and are behaviour:
// each control's object name is its number, the commands arrive by number, and the core
// writes to its value fields and panes by number through the window port. This header is the
// one place each number is written; code and tests use the names.
//
// A few numbers serve two controls that never show at once: 1112 is the Cookie page's group
// and the About dialog's OK button, 1189 the AccessControl page's Set button and the first
// button of every message box. Each meaning has its own name.
namespace tarnovex::control {

// ---- the Control group ---------------------------------------------------------------------
constexpr int control_group = 1115;
constexpr int start_button = 1003;
constexpr int clear_button = 1090;
constexpr int stop_button = 1089;
constexpr int save_button = 1085;
constexpr int exit_button = 1002;

// ---- the Information group: each label and the value the core writes beside it ----------
constexpr int information_group = 1125;
constexpr int state_label = 1126;
constexpr int state_value = 1131;  // "Starting" / "Stopping"
constexpr int kind_label = 1134;
constexpr int kind_value = 1133;
constexpr int port_label = 1135;
constexpr int port_value = 1132;
constexpr int clients_label = 1129;
constexpr int clients_value = 1086;
constexpr int keep_alive_label = 1201;
constexpr int keep_alive_value = 1202;
constexpr int total_label = 1127;
constexpr int total_value = 1093;
constexpr int speed_in_label = 1194;
constexpr int speed_in_value = 1195;
constexpr int total_in_label = 1190;
constexpr int total_in_value = 1191;
constexpr int speed_out_label = 1196;
constexpr int speed_out_value = 1197;
constexpr int total_out_label = 1192;
constexpr int total_out_value = 1193;
constexpr int blocked_label = 1203;
constexpr int blocked_value = 1204;

// ---- the two tab bars ------------------------------------------------------------------
constexpr int settings_tabs = 1092;
constexpr int log_tabs = 1096;

// ---- settings page 0: Proxy ------------------------------------------------------------
constexpr int proxy_example = 1122;
constexpr int proxy_edit = 1015;
constexpr int proxy_list = 1013;
constexpr int proxy_register_button = 1083;
constexpr int proxy_true_button = 1084;
constexpr int proxy_false_button = 1080;
constexpr int proxy_delete_button = 1019;
constexpr int proxy_batch_button = 1145;

// ---- settings page 1: UserAgent ---------------------------------------------------------
constexpr int user_agent_example = 1123;
constexpr int user_agent_edit = 1037;
constexpr int user_agent_list = 1040;
constexpr int user_agent_register_button = 1038;
constexpr int user_agent_true_button = 1041;
constexpr int user_agent_false_button = 1081;
constexpr int user_agent_delete_button = 1039;
constexpr int user_agent_batch_button = 1150;

// ---- settings page 2: Tug, one label and a Dele and Pass switch per tag group -------------
constexpr int tug_explanation = 1124;
constexpr int tug_group = 1136;
constexpr int tag_link_label = 1097;
constexpr int tag_link_dele = 1043;
constexpr int tag_link_pass = 1044;
constexpr int tag_input_label = 1098;
constexpr int tag_input_dele = 1045;
constexpr int tag_input_pass = 1046;
constexpr int tag_body_label = 1099;
constexpr int tag_body_dele = 1047;
constexpr int tag_body_pass = 1048;
constexpr int tag_font_label = 1100;
constexpr int tag_font_dele = 1049;
constexpr int tag_font_pass = 1050;
constexpr int tag_a_label = 1101;
constexpr int tag_a_dele = 1051;
constexpr int tag_a_pass = 1052;
constexpr int tag_img_label = 1102;
constexpr int tag_img_dele = 1053;
constexpr int tag_img_pass = 1054;
constexpr int tag_script_label = 1103;
constexpr int tag_script_dele = 1057;
constexpr int tag_script_pass = 1058;
constexpr int tag_style_label = 1104;
constexpr int tag_style_dele = 1059;
constexpr int tag_style_pass = 1060;
constexpr int tag_applet_label = 1105;
constexpr int tag_applet_dele = 1061;
constexpr int tag_applet_pass = 1062;
constexpr int tag_object_label = 1106;
constexpr int tag_object_dele = 1063;
constexpr int tag_object_pass = 1064;
constexpr int tag_embed_label = 1107;
constexpr int tag_embed_dele = 1065;
constexpr int tag_embed_pass = 1066;
constexpr int tag_meta_label = 1108;
constexpr int tag_meta_dele = 1067;
constexpr int tag_meta_pass = 1068;
constexpr int tag_iframe_label = 1177;
constexpr int tag_iframe_dele = 1178;
constexpr int tag_iframe_pass = 1179;
constexpr int tag_all_label = 1176;
constexpr int tag_all_dele = 1180;
constexpr int tag_all_pass = 1181;
// Below the groups: whether the content of SCRIPT and STYLE goes with their tags (Dele).
constexpr int tug_content_label = 1330;
constexpr int tug_content_dele = 1331;
constexpr int tug_content_pass = 1332;

// ---- settings page 3: Cookie -----------------------------------------------------------
constexpr int cookie_explanation = 1111;
constexpr int cookie_group = 1112;
// Set-Cookie taken from the received header (SET_COOKIE).
constexpr int received_cookie_label = 1109;
constexpr int received_cookie_yes = 1069;
constexpr int received_cookie_no = 1070;
// Cookie taken from the sent header (COOKIE).
constexpr int sent_cookie_label = 1110;
constexpr int sent_cookie_yes = 1071;
constexpr int sent_cookie_no = 1072;

// ---- settings page 4: OutgoingHeader ----------------------------------------------------
constexpr int send_name_example = 1116;
constexpr int send_value_example = 1117;
constexpr int send_operation_example = 1118;
constexpr int send_name_edit = 1023;
constexpr int send_value_edit = 1024;
constexpr int send_operation_combo = 1078;
constexpr int send_rule_list = 1026;
constexpr int send_register_button = 1025;
constexpr int send_true_button = 1028;
constexpr int send_false_button = 1029;
constexpr int send_delete_button = 1027;

// ---- settings page 5: IncomingHeader ----------------------------------------------------
constexpr int recv_name_example = 1119;
constexpr int recv_value_example = 1120;
constexpr int recv_operation_example = 1121;
constexpr int recv_name_edit = 1030;
constexpr int recv_value_edit = 1031;
constexpr int recv_operation_combo = 1079;
constexpr int recv_rule_list = 1032;
constexpr int recv_register_button = 1033;
constexpr int recv_true_button = 1034;
constexpr int recv_false_button = 1036;
constexpr int recv_delete_button = 1035;

// ---- settings page 6: AccessControl -----------------------------------------------------
constexpr int access_group = 1186;
constexpr int local_choice = 1183;
constexpr int passive_choice = 1184;
constexpr int first_address_edit = 1010;
constexpr int range_to_label = 1187;
constexpr int last_address_edit = 1185;
constexpr int range_note_label = 1188;
constexpr int range_set_button = 1189;

// ---- settings page 7: OtherSetting -------------------------------------------------------
constexpr int other_group = 1143;
constexpr int port_prompt = 1142;
constexpr int port_edit = 1140;
constexpr int port_register_button = 1141;
constexpr int http_version_label = 1169;
constexpr int http_version_11 = 1151;
constexpr int http_version_10 = 1152;
// One row of four mode switches per log: GUI, File, GUI and File, None.
constexpr int access_log_mode_label = 1170;
constexpr int access_log_gui = 1153;
constexpr int access_log_file = 1154;
constexpr int access_log_both = 1155;
constexpr int access_log_none = 1156;
constexpr int send_log_mode_label = 1171;
constexpr int send_log_gui = 1157;
constexpr int send_log_file = 1158;
constexpr int send_log_both = 1159;
constexpr int send_log_none = 1160;
constexpr int recv_log_mode_label = 1172;
constexpr int recv_log_gui = 1161;
constexpr int recv_log_file = 1162;
constexpr int recv_log_both = 1163;
constexpr int recv_log_none = 1164;
constexpr int send_recv_log_mode_label = 1173;
constexpr int send_recv_log_gui = 1165;
constexpr int send_recv_log_file = 1166;
constexpr int send_recv_log_both = 1167;
constexpr int send_recv_log_none = 1168;

// ---- settings page 8: HTTPS -------------------------------------------------------------
constexpr int https_mode_label = 1300;
constexpr int https_refuse = 1301;
constexpr int https_tunnel = 1302;
constexpr int https_inspect = 1303;
constexpr int https_port_label = 1304;
constexpr int https_port_edit = 1305;
constexpr int https_port_register_button = 1306;
constexpr int https_port_list = 1307;
constexpr int https_port_delete_button = 1308;
constexpr int pass_host_label = 1309;
constexpr int pass_host_edit = 1310;
constexpr int pass_host_register_button = 1311;
constexpr int pass_host_list = 1312;
constexpr int pass_host_delete_button = 1313;
constexpr int extra_ca_label = 1314;
constexpr int extra_ca_edit = 1315;
constexpr int extra_ca_set_button = 1316;
constexpr int ca_fingerprint_label = 1317;
constexpr int ca_fingerprint_value = 1318;  // read-only: the loaded authority's SHA-256
constexpr int ca_export_button = 1319;
constexpr int ca_new_button = 1320;

// ---- below the settings tabs: the two small panes, the logs, the status box ---------------
constexpr int ip_log_pane = 1004;
constexpr int output_pane = 1082;  // report lines
constexpr int access_log_caption = 1137;
constexpr int access_log_pane = 1007;
constexpr int send_log_caption = 1113;
constexpr int send_log_pane = 1005;
constexpr int recv_log_caption = 1114;
constexpr int recv_log_pane = 1006;
constexpr int send_recv_log_caption = 1175;
constexpr int send_recv_log_pane = 1174;
constexpr int status_box = 1008;  // message of the last failed exchange
constexpr int debug_button = 1077;
constexpr int debug_pane = 1074;  // out of sight; the DEBUG button writes into it

// ---- the menu items ------------------------------------------------------------------------
constexpr int menu_save = 40004;
constexpr int menu_exit = 102;
constexpr int menu_how_to_use = 105;
constexpr int menu_about = 103;

// ---- the dialogs ------------------------------------------------------------------------------
constexpr int about_text = 1138;
constexpr int about_ok_button = 1112;
constexpr int how_to_use_close_button = 9902;
constexpr int batch_edit = 1001;
constexpr int batch_proxies_register_button = 1146;
constexpr int batch_proxies_exit_button = 1147;
constexpr int batch_user_agents_register_button = 1148;
constexpr int batch_user_agents_exit_button = 1149;

// ---- the message boxes ------------------------------------------------------------------------
constexpr int box_text = 1205;       // of an OK box
constexpr int question_text = 1208;  // of a Yes/No/Cancel box
constexpr int box_ok_button = 1189;
constexpr int box_yes_button = 1189;
constexpr int box_no_button = 1206;
constexpr int box_cancel_button = 1207;

}  // namespace tarnovex::control
