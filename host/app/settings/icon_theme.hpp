#pragma once
// The icon theme of desktops Qt does not theme itself.

namespace tavlo {

// Where Qt names no icon theme (an X desktop without GNOME or KDE, Qt's generic or offscreen platform
// theme) or only hicolor, which holds almost none of the symbols the panes use, the icons come from
// Adwaita when it is installed (GTK brings it, and the host's packages name it). Leaves a theme the
// desktop chose alone. Call once the QGuiApplication exists.
void useAdwaitaWhereNoIconThemeIs();

}  // namespace tavlo
