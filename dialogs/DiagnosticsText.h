// The diagnostics dialog's display functions: how the store's report values are written in
// the lists and labels.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "dialogs/Formats.h"

namespace lorivan::dialogs {

inline constexpr const char* kDash = "\u2013";  // an en dash: no value

// The field `name` of `object` through FormatCount; the dash when it is absent or no integer.
std::string CountText(const nlohmann::ordered_json& object, const char* name, const TNumberFormat& format);
// An ISO 8601 time in local time as "dd.mm.yyyy hh:nn:ss"; the dash when empty. A text that
// is not such a time is shown as it is.
std::string FormatUtc(const std::string& iso);
// bytes60 / 61,440 (KiB per second over the last 60 s) as "#,##0.00"; the dash without it.
std::string RateText(const nlohmann::ordered_json& object, const TNumberFormat& format);
// estimateMinutes > 0: hours, " h ", minutes, " min"; else the dash.
std::string EstimateText(const nlohmann::ordered_json& object);
// The mailbox label for a box number counted from 1; "Společné" for 0 or out of range.
std::string BoxLabel(const nlohmann::ordered_json& labels, std::int64_t box);
// The phase name of a step word.
std::string StepText(const std::string& step);
// The description of a reason or result code.
std::string ReasonText(const std::string& code);

}  // namespace lorivan::dialogs
