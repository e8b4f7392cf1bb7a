#pragma once

#include "video/duplication.hpp"

namespace corvane::host {

// Whether a desktop image differs from the last one examined, judged by 64 of its rows spread
// evenly down it (the whole image is never read back for this). Only 8-bit BGRA images of at least
// 64 rows are examined; any other counts as changed, and so does the next one examined after it.
bool image_changed(Duplication& duplication, const platform::GraphicsTexture& image);

}  // namespace corvane::host
