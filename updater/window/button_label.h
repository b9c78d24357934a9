#pragma once

#include <QPushButton>
#include <QString>

namespace updater::window {

// The label is also what screen readers announce, so both change together.
inline void set_label(QPushButton* button, const QString& text) {
    button->setText(text);
    button->setAccessibleName(text);
}

} // namespace updater::window
