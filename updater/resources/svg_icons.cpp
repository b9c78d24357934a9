/*
 * Holds the icon drawings as raw string literals, so they need no file at run time.
 */
#include "resources/svg_icons.h"

namespace updater::resources {

// Shapes paint in document order: the disc, the white plane, then the pale triangle as its fold.
const char* const TELEGRAM_SVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <circle cx="24" cy="24" r="23" fill="#2f9fe0"/>
  <path d="M10.5 23.2 L35.6 13.4 C36.8 13 37.8 13.7 37.4 15.6 L33.2 35 C32.9 36.4 31.9 36.7 30.8 36 L24.4 31.3 L21.3 34.3 C20.9 34.7 20.6 34.9 20 34.9 L20.4 28.4 L32.1 17.8 C32.6 17.3 32 17.1 31.3 17.5 L16.9 26.6 L10.7 24.7 C9.4 24.3 9.4 23.6 10.5 23.2 Z" fill="#ffffff"/>
  <path d="M20 34.9 L20.4 28.4 L24.4 31.3 Z" fill="#d5e9f7"/>
</svg>
)svg";

// The grid ends on the ring of radius 19: straight lines run from 24 - 19 = 5 to 24 + 19 = 43.
const char* const CHROME_SVG = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48" viewBox="0 0 48 48">
  <circle cx="24" cy="24" r="23" fill="#3d7fd1"/>
  <circle cx="24" cy="24" r="19" fill="#5fa8ef"/>
  <g fill="none" stroke="#ffffff" stroke-width="2.2">
    <circle cx="24" cy="24" r="19"/>
    <ellipse cx="24" cy="24" rx="8" ry="19"/>
    <line x1="24" y1="5" x2="24" y2="43"/>
    <line x1="5" y1="24" x2="43" y2="24"/>
    <path d="M8 14.5 Q24 20 40 14.5"/>
    <path d="M8 33.5 Q24 28 40 33.5"/>
  </g>
</svg>
)svg";

} // namespace updater::resources
