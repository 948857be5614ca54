// Which plugin module the host loads when --plugin is not given, in a build tree and in an
// installed (or unpacked) tree, checked on real folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/PluginLoader.h"

namespace {

namespace fs = std::filesystem;
using kvz::host::PluginLoader;

enum class Entry { none, file, folder };

struct DefaultPathCase {
    const char* name;
    Entry besideProgram;
    Entry installedNearProgram;
    // Which of the three the choice must be.
    enum { beside, nearProgram, absolute } expected;
    friend void PrintTo(const DefaultPathCase& c, std::ostream* os) { *os << c.name; }
};

// A temporary tree standing for an installation: <root>/bin holds the program, and the module
// folder lies where the build's install layout puts it relative to bin.
class DefaultPluginPath : public ::testing::TestWithParam<DefaultPathCase> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "plugin-path-XXXXXX").string();
        ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
        root = pattern;
        programDir = root / "bin";
        fs::create_directories(programDir);
        nearDir = programDir / MRP_MODULE_DIR_FROM_BINDIR;
        fs::create_directories(nearDir);
    }
    void TearDown() override { fs::remove_all(root); }

    static void make(const fs::path& path, Entry entry) {
        if (entry == Entry::file) {
            std::ofstream(path) << "not a module; only its presence counts\n";
        } else if (entry == Entry::folder) {
            fs::create_directory(path);
        }
    }

    fs::path root;
    fs::path programDir;
    fs::path nearDir;
};

// Catches an installed host that still looks only beside itself (and so cannot start from
// /usr/bin), a build tree whose own module loses to an installed one, a folder taken for the
// module, and a fallback that names no place where the module belongs.
TEST_P(DefaultPluginPath, PrefersBesideThenInstalledNearThenAbsolute) {
    const DefaultPathCase& c = GetParam();
    const std::string file = MRP_MODULE_FILE_NAME;
    make(programDir / file, c.besideProgram);
    make(nearDir / file, c.installedNearProgram);

    const std::string chosen = PluginLoader::defaultPathFor(programDir.string());

    switch (c.expected) {
        case DefaultPathCase::beside:
            EXPECT_EQ(programDir / file, fs::path(chosen));
            break;
        case DefaultPathCase::nearProgram:
            EXPECT_EQ((nearDir / file).lexically_normal(), fs::path(chosen));
            break;
        case DefaultPathCase::absolute:
            EXPECT_EQ(fs::path(MRP_MODULE_INSTALL_DIR_FULL) / file, fs::path(chosen));
            break;
    }
}

const DefaultPathCase kCases[] = {
    {"BuildTreeModuleBesideProgram", Entry::file, Entry::none, DefaultPathCase::beside},
    {"BesideWinsOverInstalled", Entry::file, Entry::file, DefaultPathCase::beside},
    {"UnpackedInstallation", Entry::none, Entry::file, DefaultPathCase::nearProgram},
    {"FolderBesideIsNoModule", Entry::folder, Entry::file, DefaultPathCase::nearProgram},
    {"NothingFoundNamesInstalledPath", Entry::none, Entry::none, DefaultPathCase::absolute},
    {"FolderNearIsNoModule", Entry::none, Entry::folder, DefaultPathCase::absolute},
};

INSTANTIATE_TEST_SUITE_P(Layouts, DefaultPluginPath, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
