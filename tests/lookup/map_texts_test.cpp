// The map page's language from a tag or a locale name, and country names read from a gettext
// catalogue, a damaged one included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lookup/helpers/map_texts.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/temp_dir.h"

namespace orbisto {
namespace {

TEST(MapLanguage, FromTagsAndLocaleNames) {
  // A region puts its own catalogue first and the plain language second, while plain "pt" tries
  // "pt" and then "pt_BR". Letter case, an encoding after the point and a modifier after "@" do
  // not reach the tag, and a region made of other characters is dropped. What is not Portuguese
  // ends as "en" with no catalogue.
  const struct {
    const char* asked;
    const char* tag;
    std::vector<std::string> catalogues;
  } cases[] = {
      {"pt-BR", "pt-BR", {"pt_BR", "pt"}},
      {"pt_BR.UTF-8", "pt-BR", {"pt_BR", "pt"}},
      {"PT-br", "pt-BR", {"pt_BR", "pt"}},
      {"pt", "pt", {"pt", "pt_BR"}},
      {"pt_PT@euro", "pt-PT", {"pt_PT", "pt"}},
      {"pt-\"><", "pt", {"pt", "pt_BR"}},
      {"en-US", "en", {}},
      {"de_DE.UTF-8", "en", {}},
      {"C", "en", {}},
      {"", "en", {}},
  };
  for (const auto& c : cases) {
    const TMapLanguage language = MapLanguage(c.asked);
    EXPECT_EQ(language.Tag, c.tag) << c.asked;
    EXPECT_EQ(language.Portuguese, std::string(c.tag) != "en") << c.asked;
    EXPECT_EQ(language.Catalogues, c.catalogues) << c.asked;
  }
  EXPECT_EQ(MapText(MapLanguage("pt-BR"), "legend"), "Endereços por país");
  EXPECT_EQ(MapText(MapLanguage("en"), "legend"), "Addresses per country");
  EXPECT_EQ(MapText(MapLanguage("en"), "nothing"), "");
}

// A little-endian catalogue of the given messages, the header entry first as msgfmt writes it.
std::string Catalogue(const std::vector<std::pair<std::string, std::string>>& pMessages) {
  // Writes the least significant byte first whatever the machine's own order, so 28 becomes the
  // bytes 1C 00 00 00.
  const auto word = [](std::string& pOut, std::uint32_t pValue) {
    for (int i = 0; i < 4; ++i) {
      pOut += static_cast<char>(pValue >> (8 * i) & 0xFF);
    }
  };
  const auto count = static_cast<std::uint32_t>(pMessages.size());
  std::string head;
  word(head, 0x950412de);
  word(head, 0);
  word(head, count);
  // The seven header words take 28 bytes. The table of originals follows at 28 and that of
  // translations 8 bytes per message later; the last two words announce an empty hash table.
  word(head, 28);
  word(head, 28 + 8 * count);
  word(head, 0);
  word(head, 0);
  std::string strings;
  std::string originals;
  std::string translations;
  // The strings start after both tables, at 92 for four messages. The offsets written below are
  // absolute, so this must agree with the order in which the pieces are joined at the end.
  const std::uint32_t base = 28 + 16 * count;
  for (const auto& [original, translation] : pMessages) {
    word(originals, static_cast<std::uint32_t>(original.size()));
    word(originals, base + static_cast<std::uint32_t>(strings.size()));
    strings += original + '\0';
  }
  for (const auto& [original, translation] : pMessages) {
    word(translations, static_cast<std::uint32_t>(translation.size()));
    word(translations, base + static_cast<std::uint32_t>(strings.size()));
    strings += translation + '\0';
  }
  return head + originals + translations + strings;
}

TEST(MessageCatalogue, ReadsNamesAndRefusesADamagedFile) {
  test::TempDir folder;
  const std::string path = folder.Text() + "/names.mo";
  // Neither the header entry, whose original is empty, nor the plural entry is expected in the
  // result. The plural strings need explicit lengths, because a literal would otherwise end at its
  // inner NUL.
  const std::string whole =
      Catalogue({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                 {"Brazil", "Brasil"},
                 {"Germany", "Alemanha"},
                 {std::string("One\0Many", 8), std::string("Um\0Muitos", 9)}});
  test::ReplaceFile(path, whole);
  EXPECT_THAT(ReadMessageCatalogue(path),
              ::testing::UnorderedElementsAre(::testing::Pair("Brazil", "Brasil"),
                                              ::testing::Pair("Germany", "Alemanha")));

  // These cuts leave an empty file, a header broken off at byte 10, and a table of originals,
  // which spans bytes 28 to 60, broken off at 40.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{10}, std::size_t{40}}) {
    test::ReplaceFile(path, whole.substr(0, cut));
    EXPECT_TRUE(ReadMessageCatalogue(path).empty()) << "cut at " << cut;
  }
  // Cut inside the last string: what lies wholly inside the file is still read.
  test::ReplaceFile(path, whole.substr(0, whole.size() - 4));
  // The four bytes cut off are the last three letters of "Muitos" and its NUL, so the entries for
  // Brazil and Germany stay whole.
  EXPECT_EQ(ReadMessageCatalogue(path).size(), 2u);
  std::string wild = whole;
  // Byte 12 is the low byte of the fourth header word: the offset goes from 28 to 255, while the
  // file has 184 bytes.
  wild[12] = '\xff';  // the originals' table far past the end
  test::ReplaceFile(path, wild);
  EXPECT_TRUE(ReadMessageCatalogue(path).empty());
  EXPECT_TRUE(ReadMessageCatalogue(folder.Text() + "/none.mo").empty());
}

TEST(MessageCatalogue, CountryNamesComeFromTheFirstCatalogueThereIs) {
  test::TempDir folder;
  std::filesystem::create_directories(folder.Path() / "pt" / "LC_MESSAGES");
  test::ReplaceFile((folder.Path() / "pt" / "LC_MESSAGES" / "iso_3166-1.mo").string(),
                    Catalogue({{"Iran, Islamic Republic of", "Irão, República Islâmica do"}}));
  // For "pt-BR" the folder "pt_BR" comes first in the list; as it is absent here, the names come
  // from "pt".
  const auto names = CountryNameTranslations(MapLanguage("pt-BR"), folder.Text());
  EXPECT_THAT(names, ::testing::ElementsAre(::testing::Pair("Iran, Islamic Republic of",
                                                            "Irão, República Islâmica do")));
  EXPECT_TRUE(CountryNameTranslations(MapLanguage("en"), folder.Text()).empty());
}

}  // namespace
}  // namespace orbisto
