// The keyword table of the PLC language: every word in capitals with its token, sorted in byte
// order for the binary search of motcle. Numbers by kind: 302-328 values and section words,
// 1121-1124 task words, 1201-1235 data types, 1301-1319 statements, 1401-1452 instruction-list
// operators, 1501-1546 standard functions, 1601-1617 function-block pins, 1701-1781 declarations
// and function-block types, 2101-2249 exchange-file words, 2302-2480 extended functions.
#include <cstring>

#include "ustoken.h"

namespace {

struct KEYWORD {
  const char* word;
  int32_t token;
};

const KEYWORD kKeywords[] = {
    {"ABS", 1501}, {"ACCEPT", 2101}, {"ACOS", 1502}, {"ACTION", 1701}, {"ACTIVATE_PULSE", 2303},
    {"ACTIVE_TIME", 2102}, {"ADD", 1401}, {"ADDRESS", 2103}, {"ADD_DT", 2302}, {"ADD_TOD", 2304},
    {"ADR", 1201}, {"AND", 1402}, {"ANDF", 1403}, {"ANDN", 1404}, {"ANDR", 1405}, {"AND_ARX", 2305},
    {"ANY", 1202}, {"ANY_BIT", 1203}, {"ANY_DATE", 1204}, {"ANY_INT", 1205}, {"ANY_NUM", 1206},
    {"ANY_REAL", 1207}, {"ARRAY", 1702}, {"AR_D", 2306}, {"AR_DINT", 2307}, {"AR_F", 2308},
    {"AR_INT", 2309}, {"AR_R", 2310}, {"AR_W", 2311}, {"AR_X", 2312}, {"ASIN", 1503}, {"ASK", 2313},
    {"ASK_MSG", 2314}, {"ASK_VALUE", 2316}, {"ASSIGN_KEYS", 2317}, {"AT", 1703}, {"ATAN", 1504},
    {"AUX", 1121}, {"BCD_TO_INT", 1505}, {"BIT_D", 2318}, {"BIT_W", 2319}, {"BLK", 2104},
    {"BLOCK", 2105}, {"BODY", 2106}, {"BOOL", 1212}, {"BOTTOM", 328}, {"BTI", 2320}, {"BTR", 2321},
    {"BY", 1301}, {"BYTE", 1208}, {"C", 2107}, {"CAL", 1406}, {"CALC", 1407}, {"CALCN", 1408},
    {"CALL", 1781}, {"CALL_COIL", 2322}, {"CANCEL", 2108}, {"CASE", 1302}, {"CD", 1601},
    {"CHART", 321}, {"CH_M", 2109}, {"CLK", 1602}, {"CLOSE", 2110}, {"CLOSED_CONTACT", 2111},
    {"COIL", 2112}, {"COMMAND", 2114}, {"COMMENTS", 2115}, {"COMP4", 2116}, {"COMPCH", 2323},
    {"CONCAT", 2315}, {"CONCATW", 2324}, {"CONF", 2117}, {"CONFIGURATION", 1704},
    {"CONSTANT", 1705}, {"CONTROL_LEDS", 2325}, {"COPY_BIT", 2326}, {"COS", 1506}, {"CTD", 1706},
    {"CTU", 1707}, {"CTUD", 1708}, {"CU", 1603}, {"D", 1604}, {"DATA_EXCH", 2327}, {"DATE", 1209},
    {"DATE_AND_TIME", 1210}, {"DAT_FMT", 2118}, {"DAY_OF_WEEK", 2328}, {"DA_TYPE", 2113},
    {"DEACTIVATE_PULSE", 2329}, {"DEC", 1409}, {"DELETE", 1507}, {"DELTA_D", 2330},
    {"DELTA_DT", 2331}, {"DELTA_TOD", 2332}, {"DINT", 1216}, {"DINT_TO_REAL", 1508},
    {"DINT_TO_STRING", 1539}, {"DISPLAY_ALRM", 2333}, {"DISPLAY_GRP", 2334}, {"DISPLAY_MSG", 2335},
    {"DIV", 1410}, {"DMOVE", 2336}, {"DO", 1303}, {"DOWN", 2119}, {"DR", 2120}, {"DRUM", 2121},
    {"DS", 2122}, {"DSHL_RBIT", 2337}, {"DSHRZ_C", 2338}, {"DSHR_RBIT", 2339}, {"DSORT_ARD", 2340},
    {"DSORT_ARW", 2341}, {"DT", 1211}, {"DTS", 2123}, {"DWORD", 1218}, {"D_BIT", 2342}, {"E", 1605},
    {"EBOOL", 1219}, {"ELSE", 1304}, {"ELSIF", 1305}, {"EMPTY", 2124}, {"EMPTY_LINE", 2125},
    {"END", 1411}, {"ENDC", 1412}, {"ENDCN", 1413}, {"END_ACTION", 1709}, {"END_BLK", 2126},
    {"END_BLOCK", 2127}, {"END_CASE", 1306}, {"END_COMMENTS", 2128}, {"END_CONFIGURATION", 1710},
    {"END_EXPRESSION", 2129}, {"END_FOR", 1307}, {"END_FUNCTION", 1711},
    {"END_FUNCTION_BLOCK", 1712}, {"END_IF", 1308}, {"END_MACRO_STEP", 2130}, {"END_PAGE", 2131},
    {"END_PHRASE", 2132}, {"END_PROG", 2133}, {"END_PROGRAM", 1713}, {"END_REPEAT", 1309},
    {"END_RESOURCE", 1714}, {"END_RUNG", 2134}, {"END_STEP", 1715}, {"END_STRUCT", 1716},
    {"END_TRANSITION", 1717}, {"END_TYPE", 1718}, {"END_VAR", 1728}, {"END_WHILE", 1310},
    {"EQ", 1414}, {"EQUAL", 2343}, {"EQUAL_ARR", 2344}, {"ERR", 1124}, {"EVT", 1122},
    {"EXCHG", 2345}, {"EXCH_DATA", 2346}, {"EXIT", 1311}, {"EXP", 1509}, {"EXPRESSION", 2135},
    {"EXPT", 1511}, {"F", 1606}, {"FALSE", 302}, {"FAST", 322}, {"FBD", 2136}, {"FE", 2137},
    {"FIFO", 1754}, {"FIND", 1512}, {"FIND_EQ", 2347}, {"FIND_EQD", 2348}, {"FIND_EQDP", 2349},
    {"FIND_EQR", 2350}, {"FIND_EQW", 2351}, {"FIND_EQWP", 2352}, {"FIND_GTD", 2353},
    {"FIND_GTR", 2354}, {"FIND_GTW", 2355}, {"FIND_LTD", 2356}, {"FIND_LTR", 2357},
    {"FIND_LTW", 2358}, {"FOR", 1312}, {"FPULSOR", 1760}, {"FROM", 1719}, {"FTOF", 1758},
    {"FTON", 1757}, {"FTP", 1759}, {"FUNC", 2138}, {"FUNCTION", 1720}, {"FUNCTION_BLOCK", 1721},
    {"F_B", 2139}, {"F_EDGE", 1722}, {"F_TRIG", 1723}, {"GE", 1415}, {"GET", 2359},
    {"GET_MSG", 2360}, {"GET_VALUE", 2361}, {"GLOBAL_COMMENT", 2140}, {"GRAY_TO_INT", 1514},
    {"GT", 1416}, {"GTI", 2362}, {"H", 2141}, {"HALT", 1417}, {"HALT_COIL", 2237},
    {"HASH_COIL", 2363}, {"HW", 2142}, {"H_COMPARE", 2143}, {"H_LINK", 2146}, {"I", 2147},
    {"IF", 1313}, {"IL", 2148}, {"IN", 1607}, {"INC", 1418}, {"INCJUMP", 2364}, {"INDEX_CH", 2365},
    {"INFO", 2149}, {"INITIAL_STEP", 1724}, {"INIT_BUTTONS", 2366}, {"INPUT", 2150},
    {"INPUT_CHAR", 2367}, {"INSERT", 1515}, {"INT", 1220}, {"INTERVAL", 2152}, {"INT_TO_BCD", 1516},
    {"INT_TO_REAL", 1510}, {"INT_TO_STRING", 1540}, {"ITB", 2368}, {"ITS", 2369}, {"JMP", 1419},
    {"JMPC", 1420}, {"JMPCN", 1421}, {"JUMP", 1780}, {"JUMP_COIL", 2238}, {"L", 2153},
    {"LAD", 2155}, {"LANGAGE", 2156}, {"LANGUAGE", 2158}, {"LD", 1422}, {"LDF", 1423},
    {"LDN", 1424}, {"LDR", 1425}, {"LE", 1426}, {"LEFT", 1517}, {"LEN", 1518}, {"LENGTH_ARD", 2370},
    {"LENGTH_ARR", 2371}, {"LENGTH_ARW", 2372}, {"LENGTH_ARX", 2373}, {"LIFO", 1755},
    {"LIMIT", 1519}, {"LINT", 1213}, {"LIST", 2159}, {"LIT", 2160}, {"LN", 1520},
    {"LOCATION", 2144}, {"LOG", 1521}, {"LREAL", 1214}, {"LT", 1427}, {"LW", 2161}, {"LWORD", 1215},
    {"M", 2145}, {"MACRO_STEP", 2162}, {"MAIN", 323}, {"MASKEVT", 2374}, {"MAST", 324},
    {"MAX", 1522}, {"MAX_ARD", 2375}, {"MAX_ARR", 2376}, {"MAX_ARW", 2377}, {"MAX_PAGES", 2163},
    {"MAX_STEP", 2164}, {"MCR", 1764}, {"MCR_COIL", 2378}, {"MCS", 1765}, {"MCS_COIL", 2379},
    {"MID", 1523}, {"MIN", 1524}, {"MIN_ARD", 2380}, {"MIN_ARR", 2381}, {"MIN_ARW", 2382},
    {"MN", 2165}, {"MOD", 1428}, {"MONO", 2166}, {"MOVE", 1513}, {"MPP", 1429}, {"MPS", 1430},
    {"MRD", 1431}, {"MS", 2151}, {"MUL", 1432}, {"MUX", 1525}, {"M_CH", 2167},
    {"M_MACRO_STEP", 2168}, {"N", 2169}, {"N1", 1608}, {"NAME", 2154}, {"NB_ACTIVE_STEPS", 2170},
    {"NB_ACTIVE_TIME", 2171}, {"NB_BLOCKS", 2172}, {"NB_COMMON_WORDS", 2173},
    {"NB_CONSTANT_WORDS", 2174}, {"NB_CPT", 2175}, {"NB_DRUM", 2176}, {"NB_INTERNAL_BITS", 2177},
    {"NB_INTERNAL_WORDS", 2178}, {"NB_MACRO_STEPS", 2179}, {"NB_MONO", 2180}, {"NB_PAGES", 2181},
    {"NB_REG", 2182}, {"NB_TIMER", 2183}, {"NB_TM", 2184}, {"NB_TRANSITIONS", 2185}, {"NE", 1433},
    {"NIL", 1725}, {"NO", 2157}, {"NON_STORED", 1726}, {"NOP", 1434}, {"NOT", 1435},
    {"NOT_ARX", 2383}, {"NOT_COIL", 2239}, {"NOT_READABLE", 2186}, {"NO_PERIOD", 2187},
    {"NO_SGX", 2188}, {"N_CONTACT", 2190}, {"O", 2191}, {"OCCUR", 2384}, {"OCCUR_ARD", 2385},
    {"OCCUR_ARR", 2386}, {"OCCUR_ARW", 2387}, {"OF", 1741}, {"ON", 1727}, {"OPEN", 2193},
    {"OPEN_CONTACT", 2194}, {"OPERATE", 2388}, {"OR", 1436}, {"ORF", 1437}, {"ORN", 1438},
    {"ORR", 1439}, {"OR_ARX", 2389}, {"OTHERS", 2195}, {"OUT", 2196}, {"OUTIN_CHAR", 2390},
    {"OUTPUT", 2197}, {"OUT_BLK", 2198}, {"OUT_IN_CHAR", 2391}, {"P", 1609}, {"P0", 2199},
    {"P1", 2200}, {"PAGE", 2201}, {"PAGE_COMMENT", 2202}, {"PANEL_CMD", 2392}, {"PERIOD", 2203},
    {"PHRASE", 2204}, {"PHRASE_COMMENT", 2205}, {"PID", 1767}, {"PID_MMI", 1769}, {"PLC", 2206},
    {"POST", 325}, {"PRESET", 1773}, {"PRINT", 2393}, {"PRINT_CHAR", 2394}, {"PRIO0", 2207},
    {"PRIO1", 2208}, {"PRIORITY", 2209}, {"PRL", 326}, {"PROG", 2210}, {"PROGRAM", 1729},
    {"PROG_LANGAGE", 2211}, {"PROG_LANGUAGE", 2212}, {"PT", 1610}, {"PTC", 2395}, {"PUT", 2396},
    {"PV", 1611}, {"PWM", 1772}, {"P_CONTACT", 2213}, {"Q", 1612}, {"QUERY", 2397}, {"R", 1440},
    {"R1", 1613}, {"RCV_TLG", 2398}, {"RE", 2214}, {"READ", 2399}, {"READ_EVT_UTW", 2400},
    {"READ_ONLY", 1730}, {"READ_PARAM", 2401}, {"READ_STS", 2402}, {"READ_VAR", 2403},
    {"READ_WRITE", 1731}, {"REAL", 1224}, {"REAL_TO_DINT", 1526}, {"REAL_TO_INT", 1527},
    {"REAL_TO_STRING", 1541}, {"REG", 2215}, {"REM", 2404}, {"REPEAT", 1314}, {"REPLACE", 1528},
    {"REQ", 1779}, {"RESET", 2405}, {"RESET_COIL", 2236}, {"RESOURCE", 1732},
    {"RESTORE_PARAM", 2406}, {"RET", 1441}, {"RETAIN", 1733}, {"RETC", 1442}, {"RETCN", 1443},
    {"RETURN", 1315}, {"RET_COIL", 2407}, {"RIGHT", 1529}, {"ROL", 1530}, {"ROLD", 1545},
    {"ROLW", 2408}, {"ROL_ARD", 2409}, {"ROL_ARR", 2410}, {"ROL_ARW", 2411}, {"ROL_DWORD", 2412},
    {"ROL_WORD", 2413}, {"ROR", 1531}, {"ROR1_ARB", 2414}, {"RORD", 1546}, {"RORW", 2415},
    {"ROR_ARD", 2416}, {"ROR_ARR", 2417}, {"ROR_ARW", 2418}, {"ROR_DWORD", 2419},
    {"ROR_WORD", 2420}, {"RRTC", 2421}, {"RS", 1734}, {"RTB", 2422}, {"RTC", 1766}, {"RTS", 2423},
    {"RUNG", 2216}, {"R_EDGE", 1735}, {"R_TRIG", 1736}, {"S", 1444}, {"S1", 1614}, {"SAVE", 2424},
    {"SAVE_PARAM", 2425}, {"SCHEDULE", 1770}, {"SCOUNT", 2480}, {"SD", 1774}, {"SEARCH", 2426},
    {"SECTION", 2217}, {"SEL", 1532}, {"SEMA", 1762}, {"SEND", 2427}, {"SENDER", 2428},
    {"SEND_ALARM", 2429}, {"SEND_MBX_ALARM", 2430}, {"SEND_MBX_MSG", 2431}, {"SEND_MSG", 2432},
    {"SEND_REQ", 2433}, {"SEND_TLG", 2434}, {"SERVO", 1763}, {"SET", 2435}, {"SET_COIL", 2235},
    {"SFC", 2218}, {"SGX", 2219}, {"SHIFT", 1771}, {"SHL", 1533}, {"SHOW_ALARM", 2436},
    {"SHOW_MSG", 2437}, {"SHOW_PAGE", 2438}, {"SHR", 1534}, {"SHRZ", 2439}, {"SIN", 1535},
    {"SINGLE", 2220}, {"SINT", 1217}, {"SL", 1776}, {"SLCWORD", 2440}, {"SMOVE", 2441},
    {"SOFT_CONFIGURATION", 2221}, {"SORT", 2442}, {"SORT_ARD", 2443}, {"SORT_ARR", 2444},
    {"SORT_ARW", 2445}, {"SQRT", 1536}, {"SR", 1737}, {"ST", 1445}, {"STANDARD", 2222},
    {"START", 2446}, {"STD", 1777}, {"STEP", 1738}, {"STI", 2447}, {"STN", 1446}, {"STOP", 2448},
    {"STR", 2449}, {"STRING", 1226}, {"STRING_TO_DINT", 1542}, {"STRING_TO_INT", 1543},
    {"STRING_TO_REAL", 1544}, {"STRUCT", 1739}, {"SUB", 1447}, {"SUB_DT", 2450}, {"SUB_TOD", 2451},
    {"SUM", 1778}, {"SU_TYPE", 2223}, {"SWAP", 2452}, {"S_T_AND_LINK", 2224}, {"S_T_OR_LINK", 2225},
    {"T", 1235}, {"TAN", 1537}, {"TASK", 1740}, {"TASKS", 2226}, {"THEN", 1316}, {"TIME", 1234},
    {"TIMER", 1756}, {"TIME_OF_DAY", 1221}, {"TM", 2227}, {"TMAX", 2228}, {"TMOVE", 2453},
    {"TO", 1317}, {"TOD", 1222}, {"TOF", 1742}, {"TOFF", 1761}, {"TON", 1768}, {"TOP", 327},
    {"TP", 1743}, {"TRANSITION", 1744}, {"TRANS_TIME", 2229}, {"TRUE", 309}, {"TRUNC", 1538},
    {"TYPE", 1745}, {"TYPES", 2230}, {"T_S_AND_LINK", 2231}, {"T_S_OR_LINK", 2232}, {"U", 1615},
    {"UDINT", 1223}, {"UINT", 1225}, {"ULINT", 1227}, {"UNMASKEVT", 2454}, {"UNTIL", 1318},
    {"UP", 2455}, {"USINT", 1228}, {"USORT_ARD", 2456}, {"USORT_ARW", 2457}, {"UTIN_CHAR", 2458},
    {"VAR", 1746}, {"VAR_ACCESS", 1747}, {"VAR_EXTERNAL", 1748}, {"VAR_GLOBAL", 1775},
    {"VAR_INPUT", 1749}, {"VAR_IN_OUT", 1750}, {"VAR_OUTPUT", 1751}, {"VAR_PUBLIC", 1752},
    {"VERSION", 2189}, {"V_COMPARE", 2233}, {"V_LINK", 2234}, {"W", 1616}, {"WHILE", 1319},
    {"WITH", 1753}, {"WORD", 1233}, {"WRITE", 2459}, {"WRITE_CMD", 2460}, {"WRITE_PARAM", 2461},
    {"WRITE_VAR", 2462}, {"WRTC", 2463}, {"WSHL_RBIT", 2464}, {"WSHRZ_C", 2465},
    {"WSHR_RBIT", 2466}, {"W_BIT", 2467}, {"XM", 1123}, {"XM_MONO", 2468}, {"XM_MULTI", 2469},
    {"XOR", 1448}, {"XORF", 1449}, {"XORN", 1450}, {"XORR", 1451}, {"XOR_ARX", 2470}, {"YES", 2192},
};

constexpr int kCount = int(sizeof kKeywords / sizeof kKeywords[0]);
static_assert(kCount == 567, "the keyword table has 567 words");

// The token of a word, 0 when it is none; numbers above 2300 as they are.
int32_t lookup(const char* word) {
  int lo = 0, hi = kCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = std::strcmp(word, kKeywords[mid].word);  // bytes: the word must be in capitals
    if (c == 0) return kKeywords[mid].token;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return 0;
}

}  // namespace

int32_t motcle(const char* word) {
  if (!word) return 0;
  int32_t t = lookup(word);
  return t > US_EXT_FIRST - 1 ? US_EXT_FUNC : t;
}

const char* check_motcle() {
  for (int i = 1; i < kCount; i++)
    if (std::strcmp(kKeywords[i].word, kKeywords[i - 1].word) <= 0) return kKeywords[i].word;
  return nullptr;
}

int usats_keyword_count() { return kCount; }
const char* usats_keyword_word(int i) { return i >= 0 && i < kCount ? kKeywords[i].word : nullptr; }
int32_t usats_keyword_token(int i) { return i >= 0 && i < kCount ? kKeywords[i].token : 0; }
