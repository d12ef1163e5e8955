// Comparing a rendered image with its reference PNG, with room for font rendering noise:
// a pixel counts as different only when a colour channel is off by more than
// kChannelTolerance, and an image matches while at most kDifferentShare of its pixels do.
// LORIVAN_REGENERATE_REFERENCES=1 writes the rendered image as the new reference instead.
#pragma once

#include <QImage>
#include <QString>

#include <string>

namespace lorivan::testing {

inline constexpr int kChannelTolerance = 40;
inline constexpr double kDifferentShare = 0.001;

struct TPixelVerdict {
    bool Matches = false;
    std::string Message;  // why not, for the test's failure text
};

// Saves `image` as `name`.png into the screenshot folder and compares it with the
// reference of the same name; on a mismatch a `name`-diff.png beside the screenshot marks
// the different pixels in red.
TPixelVerdict CompareWithReference(const QImage& image, const QString& name,
                                   const QString& referenceFolder, const QString& screenshotFolder);

bool RegeneratingReferences();

}  // namespace lorivan::testing
