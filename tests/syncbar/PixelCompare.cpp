/*
 * Judges a rendered image pixel by pixel against a stored PNG of the same name, after both are
 * brought to one pixel format. The screenshot is written first, so it is there to look at even
 * when the reference is absent or has another size. The environment switch is read on each call
 * and, when on, ends the call before any comparison.
 */
#include "tests/syncbar/PixelCompare.h"

#include <QDir>

#include <cstdlib>
#include <cstring>

namespace lorivan::testing {
namespace {

// Each channel is judged alone: 40 apart in all three still counts as near, 41 in a single one
// does not.
bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= kChannelTolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= kChannelTolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= kChannelTolerance;
}

}  // namespace

bool RegeneratingReferences() {
    const char* value = std::getenv("LORIVAN_REGENERATE_REFERENCES");
    // Only the exact text "1" switches it on; "0", "true" or an empty value leaves the comparison
    // running.
    return value && std::strcmp(value, "1") == 0;
}

TPixelVerdict CompareWithReference(const QImage& rendered, const QString& name,
                                   const QString& referenceFolder, const QString& screenshotFolder) {
    const QImage image = rendered.convertToFormat(QImage::Format_RGB32);
    QDir().mkpath(screenshotFolder);
    const QString shot = QDir(screenshotFolder).filePath(name + ".png");
    if (!image.save(shot)) return {false, "cannot save the screenshot " + shot.toStdString()};

    const QString referencePath = QDir(referenceFolder).filePath(name + ".png");
    if (RegeneratingReferences()) {
        QDir().mkpath(referenceFolder);
        // Smallest files: the references live in the repository.
        if (!image.save(referencePath, "PNG", 0)) return {false, "cannot write the reference " + referencePath.toStdString()};
        return {true, {}};
    }
    QImage reference;
    if (!reference.load(referencePath))
        return {false, "no reference " + referencePath.toStdString() +
                           " (run with LORIVAN_REGENERATE_REFERENCES=1 to create it)"};
    reference = reference.convertToFormat(QImage::Format_RGB32);
    // The loop below reads both images at the same coordinates, so unequal sizes must end here.
    if (reference.size() != image.size())
        return {false, "size " + std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                           " differs from the reference's " + std::to_string(reference.width()) + "x" +
                           std::to_string(reference.height())};

    QImage diff = image.copy();
    long different = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (!Near(image.pixel(x, y), reference.pixel(x, y))) {
                ++different;
                diff.setPixel(x, y, qRgb(255, 0, 0));
            }
    // The cast drops the fraction: 1100x28 gives 30.8, so 30 pixels may differ, and an image under
    // 1000 pixels allows none.
    const long allowed = static_cast<long>(kDifferentShare * image.width() * image.height());
    if (different <= allowed) return {true, {}};
    const QString diffPath = QDir(screenshotFolder).filePath(name + "-diff.png");
    diff.save(diffPath);
    return {false, std::to_string(different) + " pixels differ (at most " + std::to_string(allowed) +
                       " may); see " + diffPath.toStdString()};
}

}  // namespace lorivan::testing
