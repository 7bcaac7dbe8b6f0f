// The forms of the tokens that are not keywords: the pattern from which the synthesiser rebuilds a
// token's text (see synlex.cpp for the letters). A keyword's form is "z" and its word.
#include <string>
#include <vector>

#include "ustoken.h"

namespace {

struct FORM {
  int32_t token;
  const char* form;
};

const FORM kForms[] = {
    {301, "(*t*)"}, {302, "zFALSE"}, {304, "%Li"}, {305, "%Li:"}, {309, "zTRUE"}, {311, "AUXi"},
    {312, "EVTi"}, {313, "SRi"}, {314, "XMi"}, {315, "Mi"}, {321, "zCHART"}, {322, "zFAST"},
    {323, "zMAIN"}, {324, "zMAST"}, {325, "zPOST"}, {326, "zPRL"}, {327, "zTOP"}, {328, "zBOTTOM"},
    {331, "s.s"}, {332, "s"}, {333, "s"}, {341, "s"}, {342, "%MWi"}, {344, "l"}, {351, "16#h"},
    {352, "2#b"}, {353, "8#o"}, {354, "f"}, {355, "'t'"}, {361, "ADR#pi.ij"}, {362, "ADR#pi.i.SYS"},
    {363, "ADR#pi.SYS"}, {364, "ADR#pSYS"}, {365, "ADR#pAPP"}, {366, "ADR#pAPP.i"},
    {391, "%CHpi.i"}, {401, "%Ci"}, {402, "%Ci|.D"}, {403, "%Ci|.E"}, {404, "%Ci|.F"},
    {405, "%Ci|.P"}, {406, "%Ci|.V"}, {411, "%DRi"}, {412, "%DRi|.F"}, {413, "%DRi|.S"},
    {414, "%DRi|.V"}, {415, "%DRi|.Wi"}, {421, "%FC"}, {422, "%FC|.F"}, {423, "%FC|.P"},
    {424, "%FC|.S0"}, {425, "%FC|.S1"}, {426, "%FC|.TH0"}, {427, "%FC|.TH1"}, {428, "%FC|.V"},
    {432, "%IDpi.ij"}, {433, "%IFpi.ij"}, {434, "%IWpi.ij"}, {435, "%Ixpi.ij"},
    {436, "%Ixpi.i.ERR"}, {441, "%KBi"}, {442, "%KDi"}, {443, "%KFi"}, {444, "%KWi"},
    {451, "%KBpi.ij"}, {452, "%KDpi.ij"}, {453, "%KFpi.ij"}, {454, "%KWpi.ij"}, {461, "%MBi"},
    {462, "%MDi"}, {463, "%MFi"}, {464, "%Mxi"}, {472, "%MDpi.ij"}, {473, "%MFpi.ij"},
    {474, "%MWpi.ij"}, {481, "%MNi"}, {482, "%MNi|.P"}, {483, "%MNi|.R"}, {484, "%MNi|.V"},
    {491, "%MSG"}, {492, "%MSG|.D"}, {493, "%MSG|.E"}, {501, "%NWpi"}, {511, "%PLS"},
    {512, "%PLS|.D"}, {513, "%PLS|.N"}, {514, "%PLS|.P"}, {515, "%PLS|.R"}, {521, "%PWM"},
    {522, "%PWM|.R"}, {532, "%QDpi.ij"}, {533, "%QFpi.ij"}, {534, "%QWpi.ij"}, {535, "%Qxpi.ij"},
    {541, "%Ri"}, {542, "%Ri|.E"}, {543, "%Ri|.F"}, {544, "%Ri|.I"}, {545, "%Ri|.O"},
    {551, "%SBRi"}, {552, "%SBRi|.i"}, {561, "%SCi"}, {562, "%SCi|.i"}, {572, "%SDi"},
    {574, "%SWi"}, {575, "%Sxi"}, {581, "%Ti"}, {582, "%Ti|.D"}, {583, "%Ti|.P"}, {584, "%Ti|.R"},
    {585, "%Ti|.V"}, {591, "%TMi"}, {592, "%TMi|.P"}, {593, "%TMi|.Q"}, {594, "%TMi|.V"},
    {601, "%Xi"}, {602, "%Xi.IN"}, {603, "%Xi.i"}, {604, "%Xi.IN|.T"}, {605, "%Xi.i|.T"},
    {606, "%Xi.OUT"}, {607, "%Xi.OUT|.T"}, {608, "%Xi|.T"}, {611, "%XMi"}, {621, "%Xi|.TMIN"},
    {622, "%Xi|.TMAX"}, {623, "%Xi|.ERR"}, {624, "%Xi.i|.TMIN"}, {625, "%Xi.i|.TMAX"},
    {626, "%Xi.i|.ERR"}, {627, "%Xi.IN|.TMIN"}, {628, "%Xi.IN|.TMAX"}, {629, "%Xi.IN|.ERR"},
    {630, "%Xi.OUT|.TMIN"}, {631, "%Xi.OUT|.TMAX"}, {632, "%Xi.OUT|.ERR"}, {1101, "z0---T"},
    {1102, "zT---0"}, {1103, "z:="}, {1104, "z>="}, {1105, "z<="}, {1106, "z<>"}, {1121, "zAUX"},
    {1122, "zEVT"}, {1123, "zXM"}, {1124, "zERR"}, {1125, "zADR#"}, {2001, "z[APPLICATION]"},
    {2002, "z[DATA_UNIT]"}, {2003, "z[EOF]"}, {2004, "z[HEADER]"}, {2005, "z[SOURCE_UNIT]"},
    {2006, "z[VENDOR]"},
};

constexpr int32_t kLastToken = 2480;

// Every form by token number, built once.
const std::vector<std::string>& forms() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(kLastToken + 1);
    for (const auto& f : kForms) t[size_t(f.token)] = f.form;
    for (int i = 0; i < usats_keyword_count(); i++) {
      int32_t k = usats_keyword_token(i);
      if (t[size_t(k)].empty()) t[size_t(k)] = std::string("z") + usats_keyword_word(i);
    }
    return t;
  }();
  return table;
}

}  // namespace

const char* getUsForm(int32_t token) {
  if (token < 0 || token > kLastToken) return "";
  return forms()[size_t(token)].c_str();
}

const char* getUsForm(const UsAts& rec) { return getUsForm(token_objet(rec)); }

int token_error(int32_t token) { return token > 2300 ? 1 : 0; }

int32_t token_objet(const UsAts& rec) {
  if (rec.token == US_VALUE || rec.token == US_OBJECT || rec.token == US_OBJECT_SFB) return rec.classe;
  return rec.token;
}

int sous_objets(const UsAts& rec) {
  const char* f = getUsForm(rec);
  for (; *f; f++)
    if (*f == '|') return 1;
  return 0;
}

