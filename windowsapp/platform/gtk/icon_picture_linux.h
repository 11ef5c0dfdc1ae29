// Icon pictures for GTK (Linux sources only): the tray and the window
// show the client's icon file through this.
#pragma once

#include <string>

#include "base/error.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace morvia::platform::gtkwin {

// The picture of an icon file for GTK: an ICO that wraps a PNG (the
// client's own style2.ico) is read through its PNG, which gdk-pixbuf's ICO
// loader refuses; anything else goes to gdk-pixbuf as it is. The caller owns
// the result. Error: the loader's message.
Result<GdkPixbuf*> loadIconPicture(const std::string& path);

} // namespace morvia::platform::gtkwin
