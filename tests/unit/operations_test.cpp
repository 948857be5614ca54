// The one list of the operations as they go over the RPC link: the function id of every entry is
// the one the link computes for its name, and a name or id is found only exactly.
#include <gtest/gtest.h>

#include <string>

#include "operations/Operations.h"
#include "rpc/frame_codec.h"

namespace {

namespace Operations = kvz::Operations;

// Catches an entry whose function id is not the one that the plugin's client sends for its name:
// the simulator would then answer the operation as unknown.
TEST(OperationList, EveryFunctionIdIsTheLinksIdOfTheName) {
    for (const Operations::Operation& operation : Operations::kAll) {
        EXPECT_EQ(kvz::rpc::rpc_function_id(operation.name), operation.functionId)
            << operation.name;
        EXPECT_EQ(&operation, Operations::findById(operation.functionId)) << operation.name;
    }
}

// Catches a lookup that matches loosely: another case, surrounding spaces, a prefix or nothing.
TEST(OperationList, FindsANameOnlyExactly) {
    for (const Operations::Operation& operation : Operations::kAll) {
        const std::string name = operation.name;
        EXPECT_EQ(&operation, Operations::find(name)) << name;
        for (const std::string& other :
             {name + " ", " " + name, name.substr(0, name.size() - 1), name + '\0'}) {
            EXPECT_EQ(nullptr, Operations::find(other)) << '"' << other << '"';
        }
    }
    EXPECT_EQ(nullptr, Operations::find("mrpopenreplay"));
    EXPECT_EQ(nullptr, Operations::find(""));
    EXPECT_EQ(nullptr, Operations::findById(0));
}

}  // namespace
