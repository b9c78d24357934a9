#pragma once

#include <QString>

namespace updater::window {

// The window's style sheets, in the program's colours and font.
QString central_style();
QString link_strip_style();
QString banner_placeholder_style();
QString status_overlay_style();
QString progress_style();
QString button_row_style();

} // namespace updater::window
