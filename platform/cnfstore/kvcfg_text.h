// kvcfg_text.h: the text form of a Kvapp's configuration database, as cnftool reads and writes
// it (the format is described in tools/cnftool/README.md). Tests and demos build their
// configurations from it, the way ctgen builds CT files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvcfg {

// Builds or extends the configuration of a Kvapp ("mem:NAME" for a store in memory) from text.
// All of it or nothing: a fault gives KVCFG_E_SYNTAX (or the storage's code) and `err` says
// "source:line: what".
int text_load(const std::string& kvapp, const std::string& text, const std::string& source,
              std::string& err);
// Several texts (source name, text) as one load: every one of them or none.
int text_load(const std::string& kvapp, const std::vector<std::pair<std::string, std::string>>& texts,
              std::string& err);

// Writes the configuration back in the same form, in a stable order: the ACs in the order they
// were made (only those whose task or file name equals `ac`, without regard to case, when it is
// given; the tags only when it is not), their CDBs, their rows in sequence order with the rows of
// the related CDBs after the header row they belong to, and the tags by name.
int text_dump(const std::string& kvapp, const std::string& ac, std::string& out, std::string& err);

}  // namespace kvcfg
