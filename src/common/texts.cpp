#include "common/texts.h"

#include <mutex>

namespace tarnovex {
namespace {

// One text and the number that finds it. The rows may stand in any order and may leave gaps,
// because fill_table places each one by its number and not by its position in the list.
struct TextRow {
    // Must lie between first_text_number and last_text_number, since fill_table turns it into an
    // array index without checking it. A number beyond the last one needs last_text_number raised
    // first. If two rows carried the same number, the later one would win, with no message.
    int number;
    // Returned as it stands, with no formatting applied. Rows 1660, 1661, 1663 and 1664 carry %s
    // fields, one in the first and two in each of the others, so a change to their count or order
    // must be matched wherever they are filled in. A \x escape takes in every hexadecimal digit
    // that follows it, so a text that goes on with a letter from a to f, or a digit, right after
    // such a byte must be split into two adjacent literals there.
    const char* value;
};

// Typed exactly as the program has always shown them, spelling included.
constexpr TextRow text_rows[] = {
    {1401, "WSAStartup Error"},
    {1402, "Winsock version Error"},
    {1403, "FALSE"},
    {1404, "TRUE"},
    {1405, "change"},
    {1406, "delete"},
    {1407, "add"},
    {1408, "Explanation"},
    {1409, "TARNOVEX fails in the setting of the memory."},
    {1410, "Error"},
    {1411, "Reading error of setting file."},
    {1412,
     "TARNOVEX failed in reading data. \r\n\xEF\xBD\xA5The configuration file is illegal. "
     "\r\n\xEF\xBD\xA5Problem of system.\r\nThese are thought. Though it is a method of "
     "settlement, \r\nThe data file of the same folder as tarnovex.exe is moved or "
     "deleted.\r\n,and restart."},
    {1413, "Starting Server. Port:"},
    {1414,
     "The setting has been changed by user. \r\nDo you save the setting before the program is "
     "ended?"},
    {1415, ""},
    {1416, "confirms"},
    {1421, "TIMEOUT..."},
    {1422, "Timeout"},
    {1423, "TARNOVEX was saved in the data file. "},
    {1424, "TARNOVEX failed in the save of the setting."},
    {1429, "TARNOVEX failed in the registration of the proxy server."},
    {1430, "TARNOVEX failed in the setting of the proxy server. "},
    {1431, "The proxy server was set."},
    {1432, "One proxy server was deleted."},
    {1433, "TARNOVEX added to the list of proxy server."},
    {1437, "TARNOVEX invalidated the proxy server."},
    {1438, "I'm sorry. The registration of the proxy server of TARNOVEX is up to 100."},
    {1440,
     "I'm sorry. A proxy server of TARNOVEX is written within 216 characters as host name, "
     "colon and port, like proxyhost:8080, with only one colon.\r\nEm-size characters, \\ and "
     "% cannot be registered."},
    {1442, "Please adjust the size under 4096Kbyte at a time."},
    {1443, "TARNOVEX failed in registration."},
    {1444, "TARNOVEX succeeded in registration."},
    {1445, "Registration is complete."},
    {1450, "TARNOVEX failed in the registration of User-Agent."},
    {1451, "TARNOVEX failed in the setting of the User-Agent."},
    {1452, "The User-Agent was set."},
    {1453, "One User-Agent was deleted."},
    {1454, "TARNOVEX added to the list of User-Agent. "},
    {1456, "TARNOVEX failed in the nullification of User-Agent. "},
    {1457, "TARNOVEX invalidated the setting of User-Agent. "},
    {1459, "I'm sorry. The registration of the User-Agent of TARNOVEX is up to 100."},
    {1460,
     "I'm sorry. User-Agent has been decided in TARNOVEX within 216 characters. Moreover, : is "
     "OK only by one. Em-size character, one-byte character, and \\, %%  cannot "
     "registration..."},
    {1471, "TARNOVEX failed in the setting of the Tug."},
    {1472, "TARNOVEX set <IMG> to \"DEL\"."},
    {1473, "TARNOVEX set <IMG> to \"PASS\"."},
    {1474, "TARNOVEX set <SCRIPT> to \"DEL\"."},
    {1475, "TARNOVEX set <SCRIPT> to \"PASS\"."},
    {1476, "TARNOVEX set <STYLE> to \"DEL\"."},
    {1477, "TARNOVEX set <STYLE> to \"PASS\"."},
    {1478, "TARNOVEX set <APPLET> to \"DEL\"."},
    {1479, "TARNOVEX set <APPLET> to \"PASS\"."},
    {1480, "TARNOVEX set <OBJECT> to \"DEL\"."},
    {1481, "TARNOVEX set <OBJECT> to \"PASS\"."},
    {1482, "TARNOVEX set <EMBED> to \"DEL\"."},
    {1483, "TARNOVEX set <EMBED> to \"PASS\"."},
    {1484, "TARNOVEX set <META> to \"DEL\"."},
    {1485, "TARNOVEX set <META> to \"PASS\"."},
    {1486, "TARNOVEX set <IFRAME> to \"DEL\"."},
    {1487, "TARNOVEX set <IFRAME> to \"PASS\"."},
    {1488, "TARNOVEX set <LINK> to \"DEL\"."},
    {1489, "TARNOVEX set <LINK> to \"PASS\"."},
    {1490, "TARNOVEX set <INPUT> to \"DEL\"."},
    {1491, "TARNOVEX set <INPUT> to \"PASS\"."},
    {1492, "TARNOVEX set <BODY> to \"DEL\"."},
    {1493, "TARNOVEX set <BODY> to \"PASS\"."},
    {1494, "TARNOVEX set <FONT> to \"DEL\"."},
    {1495, "TARNOVEX set <FONT> to \"PASS\"."},
    {1496, "TARNOVEX set <A> to \"DEL\"."},
    {1497, "TARNOVEX set <A> to \"PASS\"."},
    {1498, "TARNOVEX set \"ALL\" to \"DEL\"."},
    {1499, "TARNOVEX set to \"PASS\"."},
    {1505, "TARNOVEX failed in the setting of the Cookie."},
    {1506, "TARNOVEX deletes the received cookie. "},
    {1507, "TARNOVEX does not delete the received cookie. "},
    {1508, "TARNOVEX deletes the sending cookie. "},
    {1509, "TARNOVEX does not delete the sending cookie. "},
    {1516, "TARNOVEX failed in the registration of outgoing header. "},
    {1517, "TARNOVEX added to the list of outgoing header."},
    {1518, "TARNOVEX failed in the setting of outgoing header."},
    {1519, "TARNOVEX effectively set one outgoing header."},
    {1520, "TARNOVEX invalidated the one of outgoing header. "},
    {1521, "One setting of outgoing header was deleted."},
    {1526, "TARNOVEX failed in the registration of incomign header. "},
    {1527, "TARNOVEX added to the list of incoming header."},
    {1528, "TARNOVEX failed in the setting of incoming header."},
    {1529, "TARNOVEX effectively set one incoming header."},
    {1530, "TARNOVEX invalidated the one of incoming header. "},
    {1531, "One setting of incoming header was deleted."},
    {1536,
     "I'm sorry. The name of the header has been decided in TARNOVEX within 64 characters. "
     "\t\nThe content of the header has been decided within 155 haracters.\r\nEm-size "
     "character, one-byte character, and \"\r\n\", \"\\\", and \"%\" \r\ncannot be registered "
     "in the name of the header.\r\nEm-size character, one-byte character, and \"\\\" and  "
     "\"%\" cannot be registered in the content of the header."},
    {1538, "I'm sorry. The registration of the incoming header of TARNOVEX is up to 15."},
    {1539, "I'm sorry. The registration of the outgoing of TARNOVEX is up to 15."},
    {1540, "TARNOVEX failed in the seting of server."},
    {1544, "The server was set to \"Local\". "},
    {1545, "The access control was set. "},
    {1546, "TARNOVEX failed in the setting of access control. "},
    {1547, "Please push \"Set\" after inputting the range of IP address."},
    {1548, "It is not effective IP. "},
    {1549, "It is Error of IP."},
    {1550, "The setting is applied. Please stop server once, and start the server."},
    {1556, "TARNOVEX failed in the setting of a version of HTTP."},
    {1557, "TARNOVEX set version of HTTP to HTTP/1.1."},
    {1558, "TARNOVEX set version of HTTP to HTTP/1.0."},
    {1563, "TARNOVEX failed in the setting of a access log."},
    {1564, "TARNOVEX outputs access log to GUI."},
    {1565, "TARNOVEX outputs access log to file."},
    {1566, "TARNOVEX outputs access log to GUI and file."},
    {1567, "TARNOVEX does not output access log."},
    {1572, "TARNOVEX failed in the setting of a log of outgoing header."},
    {1573, "TARNOVEX outputs log of outgoing header to GUI."},
    {1574, "TARNOVEX outputs log of outgoing header to file."},
    {1575, "TARNOVEX outputs log of outgoing header to GUI and file."},
    {1576, "TARNOVEX does not output log of outgoing header."},
    {1581, "TARNOVEX failed in the setting of a log of incomign header."},
    {1582, "TARNOVEX outputs log of incoming header to GUI."},
    {1583, "TARNOVEX outputs log of incoming header to file."},
    {1584, "TARNOVEX outputs log of incoming header to GUI and file."},
    {1585, "TARNOVEX does not output log of incoming header."},
    {1590, "TARNOVEX failed in the setting of a log of outgoing and incoming header."},
    {1591, "TARNOVEX outputs log of outgoing and incoming header to GUI."},
    {1592, "TARNOVEX outputs log of outgoing and incoming header to file."},
    {1593, "TARNOVEX outputs log of outgoing and incoming header to GUI and file."},
    {1594, "TARNOVEX does not output log of outgoing and incoming header."},
    {1599, "Please input the integer. "},
    {1600, "TARNOVEX failed in the change of the port. "},
    {1601, "Please make it between from 1025 to 65535. "},
    {1602, "The port was changed. \r\nPlease start the server \r\n after stopping the server. "},
    {1611, "TARNOVEX was not able to start the server. "},
    {1612, "The server has already started."},
    {1613, "To restart the server,\r\nPlease start the server \r\n after stopping the server."},
    {1616, "TARNOVEX is not treatable more than client of number of 64 at a time."},
    {1617, "Please push a button of \"Clear\" if you close all the connections. "},
    {1618, "The server was stopped. "},
    {1619, "Time-out of server stop."},
    {1620, "Time-out of closing client."},
    {1621, "There may be a remaining thing though TARNOVEX stopped the client."},
    {1622, ":shutout"},
    {1623, ":block and shutout"},
    {1625, ":allowed"},
    {1626, "Stopping"},
    {1631, "Proxy"},
    {1632, "UserAgent"},
    {1633, "Tug"},
    {1634, "Cookie"},
    {1635, "OutgoingHeader"},
    {1636, "IncomingHeader"},
    {1637, "AccessControl"},
    {1638, "OtherSetting"},
    {1639, "Access log"},
    {1640, "Log of outgoing header"},
    {1641, "Log of incoming header"},
    {1642, "Log of outgoing and incoming header."},
    {1643, "Proxy server: NONE"},
    {1644, "Proxy server:"},
    {1645, "Change of User-Agent: NONE"},
    {1646, "change of User-Agent: "},
    {1647, "Sending Cookie: PASS"},
    {1648, "Sending Cookie: DEL"},
    {1649, "Received Cookie: PASS"},
    {1650, "Received Cookie: DEL"},
    {1651, "Local"},
    {1652, "Public"},
    {1653, "Starting"},
    {1658, "It is an invalid header for TARNOVEX"},
    {1659, ""},
    {1660, "The port(%s) cannot be used."},
    {1661, "It cannot access %s:%s."},
    {1663, "It cannot connect to %s:%s."},
    {1664, "It cannot send data to %s:%s."},
    {1665, "There was an error when receiving it from the client. "},
    {1666, "An invalid header for TARNOVEX was sent from the cleint. "},
    {1667, "An invalid header for TARNOVEX was received from the server. "},
    {1668, "The error occurred when TARNOVEX received it from the server."},
    {1669, "Timeout of Keep-Alive."},
    {1670, "The error occurred when TARNOVEX sent it to client."},
    {1671, "The port(%s) is not open to tunnels."},
    {1672, "The upstream proxy answered %s."},
    {1673, "TARNOVEX could not make a trusted TLS connection to %s: %s."},
    {1674,
     "The browser does not trust the TARNOVEX certificate authority: it refused the "
     "certificate for %s (%s)."},
    {1675, "The browser did not speak TLS in the tunnel to %s."},
    {1676, "The TLS handshake with the browser for %s failed: %s."},
    {1677, "The browser did not finish the TLS handshake for %s in time."},
    {1678, "The browser asked for %s inside the tunnel to %s."},
    {1679, "TARNOVEX has no certificate authority to inspect %s with."},
    {1680, "HTTPS"},
    {1681, "The mode of https was set. "},
    {1682, "TARNOVEX failed in the setting of the mode of https."},
    {1683, "TARNOVEX added to the list of tunnel ports."},
    {1684, "TARNOVEX failed in the registration of the tunnel port."},
    {1685, "One tunnel port was deleted."},
    {1686, "TARNOVEX failed in the deletion of the tunnel port."},
    {1687,
     "I'm sorry. A tunnel port of TARNOVEX is a number from 1 to 65535, written in digits "
     "only and without a leading 0."},
    {1688, "I'm sorry. The registration of the tunnel ports of TARNOVEX is up to 100."},
    {1689, "TARNOVEX added to the pass list."},
    {1690, "TARNOVEX failed in the registration of the pass list."},
    {1691, "One host was deleted from the pass list."},
    {1692, "TARNOVEX failed in the deletion from the pass list."},
    {1693,
     "I'm sorry. A host of the pass list is a host name, or *. and a domain for the domain "
     "and its subdomains, within 252 characters.\r\nBlanks, colons, \\ and % cannot be "
     "registered."},
    {1694, "I'm sorry. The registration of the pass list of TARNOVEX is up to 100."},
    {1695, "Inspect comes with a later version of TARNOVEX."},
    {1696,
     "TARNOVEX made a new certificate authority. Trust tarnovex_ca.pem in the browser as the "
     "README's HTTPS section says."},
    {1697,
     "The certificate authority of TARNOVEX cannot be used: %s\r\nMake a new one? It replaces "
     "tarnovex_ca.pem and tarnovex_ca.key, and every browser must then trust the new one."},
    {1698, "Certificate authority of TARNOVEX"},
    {1699,
     "Make a new certificate authority? It replaces tarnovex_ca.pem and tarnovex_ca.key, and "
     "the browsers that trust the present one must then trust the new one."},
    {1700,
     "TARNOVEX made a new certificate authority.\r\nExport it and trust it again in the "
     "browser, as the README's HTTPS section says: the old one no longer works."},
    {1701, "TARNOVEX failed in making the certificate authority: %s"},
    {1702, "There is no certificate authority yet. Choose Inspect to make one."},
    {1703, "no certificate authority yet"},
    {1704, "TARNOVEX failed in the export of the certificate: %s"},
    {1705, "The certificate of the certificate authority was exported."},
    {1706, "Export CA certificate"},
    {1707,
     "I'm sorry. The extra CA file is 0 for none, or the path of a file of PEM certificates "
     "within 252 characters, without control characters."},
    {1708, "I'm sorry. TARNOVEX cannot read %s as PEM certificates: %s"},
    {1709, "The extra CA file was set."},
    {1710, "TARNOVEX failed in the setting of the extra CA file."},
    {1711,
     "Inspect has no certificate authority: inspected https fails until one is made with "
     "New certificate authority... on the HTTPS page."},
    {1712, "the certificate authority cannot be used"},
    {1713, "Port %s is already in use by another program."},
    {1714, "Port %s needs more rights."},
    {1715, "Port %s cannot be used: %s."},
    {1723, "TARNOVEX failed in the setting of the content of SCRIPT and STYLE."},
    {1724, "TARNOVEX deletes the content of SCRIPT and STYLE with their tags. "},
    {1725, "TARNOVEX leaves the content of SCRIPT and STYLE in the page. "},
};

// Holds 272 slots, one for each number from 1401 at index 0 to 1672 at index 271. The size follows
// the two constants, so widening the range enlarges the array as well. Until fill_table has run
// the slots are null pointers, so nothing may read them before load_texts has returned.
const char* loaded[last_text_number - first_text_number + 1];
// Marks the table as filled only once fill_table has returned, so no thread that comes through
// load_texts can see it half done. The flag is initialised at compile time, which lets a static
// initialiser in another source file ask for a text before main starts.
std::once_flag loaded_once;

void fill_table() {
    for (auto& slot : loaded) {
        // This pass must come first: it gives the numbers without a row their empty text, and run
        // after the rows it would wipe them out.
        slot = "";
    }
    for (const auto& row : text_rows) {
        // Row 1412, for example, goes to index 11. Only the pointer is stored; the characters stay
        // in the literal.
        loaded[row.number - first_text_number] = row.value;
    }
}

}  // namespace

// A const pointer at namespace scope is normally visible in its own source file only. The extern
// declarations in the header, included above, are what let other files link to these three, so a
// new one needs its declaration there as well. They do not depend on the table and can be read
// without loading it.
const char* const about_notice_first_line =
    "A personal HTTP proxy that rewrites headers and neutralises chosen tags.";
const char* const about_notice_second_line =
    "It comes with no warranty; read README.md before you rely on it.";
const char* const help_address = "README.md in the folder of the program";

void load_texts() {
    // Later calls return without filling again, so text() can afford to come through here every
    // time.
    std::call_once(loaded_once, fill_table);
}

// Loads, checks the range, then indexes, in that order. Because the load is part of every lookup,
// a caller that runs before the program's own call to load_texts still gets its text.
const char* text(int number) {
    load_texts();
    // Both ends are checked before the subtraction: 1400 would give index -1 and 1673 would give
    // 272, one past the last slot.
    if (number < first_text_number || number > last_text_number) {
        return "";
    }
    // A number inside the range but without a row, such as 1434, reaches index 33 and returns the
    // empty text left there by the first pass of fill_table. The result is therefore never null,
    // but an empty text does not tell a caller whether the number was unused or out of range.
    return loaded[number - first_text_number];
}

}  // namespace tarnovex
