#pragma once

// The link strip's two icons, compiled in as SVG documents with a 48 x 48 view box.
namespace updater::resources {

// A round blue messenger badge with a white paper plane.
extern const char* const TELEGRAM_SVG;
// A round globe in generic web colours.
extern const char* const CHROME_SVG;

} // namespace updater::resources
