// Shared pieces of the dialog tests: a maintenance handler whose replies the test releases,
// and the Czech number format with a plain space, as the edge cases are written.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/Formats.h"
#include "offline/DataFolder.h"

namespace lorivan::dialogs::test {

inline TNumberFormat SpacedCzech() { return TNumberFormat{",", " "}; }

// Every command is kept; each reader answers empty until the test answers its command.
class TScriptedMaintenance {
public:
    offline::TRequestMaintenance Handler() {
        return [this](const std::string& command) {
            Commands.push_back(command);
            auto answer = std::make_shared<std::string>();
            FPending.push_back(answer);
            return offline::TMaintenanceReader([answer] { return *answer; });
        };
    }
    // Answers the oldest command still waiting; false when none waits.
    bool Answer(const std::string& reply) {
        if (FPending.empty()) return false;
        *FPending.front() = reply;
        FPending.pop_front();
        return true;
    }
    std::size_t Waiting() const { return FPending.size(); }
    std::vector<std::string> Commands;

private:
    std::deque<std::shared_ptr<std::string>> FPending;
};

}  // namespace lorivan::dialogs::test
