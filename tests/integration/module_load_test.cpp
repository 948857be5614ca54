// The plugin module as a host meets it: loaded with dlopen, reached only through its exports and
// the factory it registers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvz/PluginBase.h"
#include "kvz/Plugins.h"

namespace {

constexpr const char* kGuid = "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}";

class LoadedModule : public ::testing::Test {
  protected:
    void SetUp() override {
        handle = dlopen(MRP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << dlerror();
        guid = sym<const char* (*)()>("PluginGuid");
        name = sym<const char* (*)()>("PluginName");
        type = sym<int (*)()>("PluginType");
        load = sym<void (*)()>("PluginLoad");
        unload = sym<void (*)()>("PluginUnLoad");
    }
    void TearDown() override {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    template <typename F>
    F sym(const char* symbol) {
        void* p = dlsym(handle, symbol);
        EXPECT_NE(nullptr, p) << symbol;
        return reinterpret_cast<F>(p);
    }

    void* handle = nullptr;
    const char* (*guid)() = nullptr;
    const char* (*name)() = nullptr;
    int (*type)() = nullptr;
    void (*load)() = nullptr;
    void (*unload)() = nullptr;
};

// Catches exports that are missing, mangled, or whose identity changes across load and unload.
TEST_F(LoadedModule, IdentityIsStableBeforeLoadAndAfterUnload) {
    ASSERT_TRUE(guid && name && type && load && unload);
    const char* first = guid();
    EXPECT_STREQ(kGuid, first);
    EXPECT_EQ(38u, std::string(first).size());
    EXPECT_EQ(std::string("DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30"), std::string(first + 1, 36));
    EXPECT_STREQ("MuMissionSReplay", name());
    EXPECT_EQ(5, type());
    load();
    EXPECT_EQ(first, guid());
    unload();
    EXPECT_EQ(first, guid());
    EXPECT_STREQ("MuMissionSReplay", name());
    EXPECT_EQ(5, type());
}

// Catches a factory that is not registered under the GUID, shares objects, or loses the control
// block when converting to the base.
TEST_F(LoadedModule, FactoryMakesDistinctObjectsWithIdentity) {
    ASSERT_TRUE(load && unload);
    load();
    auto a = kvz::createPlugin(kGuid);
    auto b = kvz::createPlugin(kGuid);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(1, a.use_count());
    EXPECT_EQ(1, b.use_count());
    std::shared_ptr<kvz::PluginBase> alias = a;
    EXPECT_EQ(2, a.use_count());
    alias.reset();

    EXPECT_EQ(5, a->getPluginType());
    const std::string dir = a->getAppDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ('/', dir.back());
    char exe[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(0u, std::string(exe).rfind(dir, 0)) << exe << " not in " << dir;
    unload();
    EXPECT_EQ(nullptr, kvz::createPlugin(kGuid));
}

// Catches base-contract accessors that do not start empty, truncate the port, or mishandle null
// and empty arguments.
TEST_F(LoadedModule, BaseContractAccessors) {
    ASSERT_TRUE(load && unload);
    load();
    auto p = kvz::createPlugin(kGuid);
    unload();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("", p->getServerAddress());
    EXPECT_EQ(0, p->getServerPort());
    p->setServerPort(65535);
    EXPECT_EQ(65535, p->getServerPort());
    p->setServerAddress("10.1.2.3");
    EXPECT_EQ("10.1.2.3", p->getServerAddress());
    p->setMessageSender({});
    p->setMessageSender([](std::string) {});
    p->setMessageSender(nullptr);
}

}  // namespace
