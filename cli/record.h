// The record's fields as the command shows them, chosen by key on its command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <orbisto/masking.h>
#include <orbisto/record.h>

namespace orbisto::cli {

// Fields from a comma-separated list of keys in any letter case; raises std::invalid_argument
// naming the first unknown one.
std::vector<TOrbistoField> ParseFieldList(std::string_view pList);
std::vector<TOrbistoField> AllFields();

// A field's text: a text masked as record text, a coordinate as the record writes it.
std::string FieldText(const IOrbistoResponse& pRecord, TOrbistoField pField,
                      const TOrbistoKeyMask& pMask);

}  // namespace orbisto::cli
