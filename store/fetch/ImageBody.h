// What a remote image answer may bring: bodies of redirects and errors are only counted,
// an image body is kept up to kMaxImageBytes, and one whose first bytes show no raster
// type is cut off early. Both transports feed it; it decides when to stop receiving.
#pragma once

#include <string>
#include <string_view>

#include "store/ImageFetcher.h"
#include "store/ImageSniff.h"

namespace lorivan::store {

struct TImageBody {
    std::string Bytes;
    std::size_t Discarded = 0;
    bool TooLarge = false;
    bool NotRaster = false;

    // False: receive no more.
    bool Take(long status, std::string_view data) {
        if (status != 200) {
            Discarded += data.size();
            if (Discarded > kMaxImageBytes) TooLarge = true;
            return !TooLarge;
        }
        if (Bytes.size() + data.size() > kMaxImageBytes) {
            TooLarge = true;
            return false;
        }
        Bytes.append(data);
        // No need to receive the rest of something that is not a raster image.
        if (Bytes.size() >= kSniffBytes && SniffRasterType(Bytes).empty()) {
            NotRaster = true;
            return false;
        }
        return true;
    }
};

}  // namespace lorivan::store
