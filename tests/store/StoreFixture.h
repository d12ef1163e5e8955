// A store process with a fresh home for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/store/StoreDriver.h"

namespace lorivan::store::test {

// FStore is declared after FHome, so it is destroyed first and the home outlives the process
// object that was built on it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { Restart(); }

    // The old process object goes before the new one is built, so two never share FHome, and the
    // new store finds what the old one left there. The environment is not remembered: a caller
    // that needs variables passes them at each restart.
    void Restart(std::map<std::string, std::string> env = {}) {
        FStore.reset();
        FStore = std::make_unique<TStoreProcess>(FHome, std::move(env));
    }
    TStoreProcess& Store() { return *FStore; }
    TPage NewPage() { return TPage(*FStore, FScope, FOrigin, NewToken()); }
    // A page with an enrolled profile.
    TPage Enrolled(const std::string& userId = "u1", bool files = true) {
        TPage page = NewPage();
        const TReply reply = page.Call("enroll", EnrollArgs(userId, files));
        EXPECT_TRUE(reply.Ok()) << reply.Body.dump();
        page.Handle = reply.Result().at("handle").get<std::string>();
        return page;
    }
    // Needs u1 to be enrolled already in this home, as after a Restart. A missing handle gives an
    // empty string here, while Enrolled would throw.
    TPage Unlocked() {
        TPage page = NewPage();
        const TReply reply = page.Call("unlock", {{"user_id", "u1"}, {"interactive", true}});
        EXPECT_TRUE(reply.Ok() && reply.Result().is_object()) << reply.Body.dump();
        page.Handle = reply.Result().value("handle", "");
        return page;
    }
    TReply Maint(const std::string& word, const std::string& payload = {}) {
        return Maintenance(*FStore, FScope, FOrigin, word, payload);
    }
    std::string DataFolder() const { return FHome.DataFolder(FScope); }

    TStoreHome FHome;
    std::string FOrigin = "https://mail.example.test";
    std::string FScope = ScopeOf("https://mail.example.test", "owner@example.test");
    std::unique_ptr<TStoreProcess> FStore;
};

}  // namespace lorivan::store::test
