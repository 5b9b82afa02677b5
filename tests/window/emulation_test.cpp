/*
 * Checks what a program start leaves in the registry store, which is a text file below the
 * settings home. The fixture's helpers reach that store through the same registry class the
 * program uses, so a test can seed a value, start the window and read the value back. One test
 * compares the raw file as well, because reading through the class alone would not show a change
 * in the file's format. The last test makes the store unwritable and expects one error box and a
 * visible window.
 */
#include <unistd.h>

#include <QWidget>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/window/window_fixture.h"
#include "window/registry.h"

namespace orbisto::test {
namespace {

class EmulationTest : public WindowTest {
 protected:
  // Empty both when the key does not exist and when it has no value of that name, so a test before
  // the first start needs no case of its own.
  static std::optional<std::uint32_t> Stored(const std::string& pName) {
    TRegistry registry(kKeyQueryValue);
    if (!registry.OpenKey(kBrowserEmulationKey, false)) {
      return std::nullopt;
    }
    return registry.ReadDWORD(pName);
  }

  static void Store(const std::string& pName, std::uint32_t pValue) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kBrowserEmulationKey, true));
    registry.WriteDWORD(pName, pValue);
  }

  static std::string StoreText() {
    std::ifstream in(TRegistry::StorePath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(EmulationTest, FirstStartListsTheExecutableWith11001) {
  EXPECT_EQ(Stored(ExecutableName()), std::nullopt);
  auto window = Start();
  EXPECT_EQ(Stored(ExecutableName()), 11001u);
  EXPECT_EQ(TRegistry::StorePath(), FConfigHome.Path() / "orbisto" / "registry");
  // The level is stored as eight hex digits: 0x2af9 is 8192 + 2560 + 240 + 9 = 11001.
  EXPECT_EQ(StoreText(),
            "; Orbisto registry store\n"
            "[HKEY_CURRENT_USER\\Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\"
            "FEATURE_BROWSER_EMULATION]\n\"" +
                ExecutableName() + "\"=dword:00002af9\n");
  EXPECT_TRUE(FBoxes.Boxes().empty());
}

TEST_F(EmulationTest, AnotherExecutableNameGetsAValueOfItsOwn) {
  Store("viewer.exe", 11001);  // left by the same program under its former name
  auto window = Start();
  EXPECT_EQ(Stored("viewer.exe"), 11001u);
  EXPECT_EQ(Stored(ExecutableName()), 11001u);
}

TEST_F(EmulationTest, EveryStartWritesTheLevelAgain) {
  Store(ExecutableName(), 7000);
  auto first = Start();
  EXPECT_EQ(Stored(ExecutableName()), 11001u);
  // The first window is gone before the value changes, so only the second start can have put 11001
  // back.
  first.reset();
  Store(ExecutableName(), 11000);
  auto second = Start();
  EXPECT_EQ(Stored(ExecutableName()), 11001u);
}

TEST_F(EmulationTest, AStoreThatCannotBeWrittenShowsTheErrorAndTheWindowStillOpens) {
  const auto home = FConfigHome.Path();
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string message;
  } cases[] = {
      {"the settings home is a file", [&] { std::ofstream(home / "orbisto") << "not a folder"; },
       std::strerror(ENOTDIR)},
      {"the key exists but the value cannot be written",
       [&] {
         Store("viewer.exe", 1);
         // The store reads through a link in its place, but is never written through one:
         // the write fails for any user, root included.
         std::filesystem::rename(home / "orbisto" / "registry", home / "orbisto" / "registry.real");
         std::filesystem::create_symlink("registry.real", home / "orbisto" / "registry");
       },
       "Failed to set data for '" + ExecutableName() + "'"},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    // The first case leaves a plain file where the second needs a folder, so each case begins with
    // nothing there.
    std::filesystem::remove_all(home / "orbisto");
    failure.spoil();
    FBoxes.Clear();

    auto window = Start();

    ASSERT_EQ(FBoxes.Boxes().size(), 1u);
    EXPECT_EQ(FBoxes.Boxes()[0].text.toStdString(), failure.message);
    EXPECT_EQ(FBoxes.Boxes()[0].title, "Orbisto");
    if (UnderX11()) {
      EXPECT_EQ(FBoxes.Boxes()[0].titleBar, "Orbisto");
    }
    EXPECT_EQ(FBoxes.Boxes()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(window->isVisible());
  }
}

}  // namespace
}  // namespace orbisto::test
