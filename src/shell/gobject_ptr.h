#pragma once
// Owning holders for GLib, GObject and WebKit references: each releases its reference
// with the matching free function when it goes out of scope, like g_autoptr in C.
//
//   GObjectPtr<GdkPixbuf> pix(gdk_pixbuf_new(...));
//   GErrorPtr err;
//   g_file_get_contents(path, &text, nullptr, out(err));
//
// Objects another owner adopts (a reference a call takes over) are handed on with
// release().
#include <glib-object.h>

#include <memory>

namespace murro::shell {

// Calls Free on a non-null pointer.
template <auto Free>
struct GFreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

// Any GObject (g_object_unref).
template <class T>
using GObjectPtr = std::unique_ptr<T, GFreeWith<g_object_unref>>;
// Memory from g_malloc: strings, arrays.
template <class T = char>
using GCharsPtr = std::unique_ptr<T, GFreeWith<g_free>>;
using GErrorPtr = std::unique_ptr<GError, GFreeWith<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, GFreeWith<g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GFreeWith<g_bytes_unref>>;
using GUriPtr = std::unique_ptr<GUri, GFreeWith<g_uri_unref>>;
using GSourcePtr = std::unique_ptr<GSource, GFreeWith<g_source_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GFreeWith<g_main_loop_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GFreeWith<g_main_context_unref>>;

// Lends a holder as an out-parameter (T**): what the call stores there is owned by the
// holder once the full expression ends. The holder is emptied first.
template <class Ptr>
class OutPtr {
  public:
    explicit OutPtr(Ptr& owner) : owner_(owner) { owner_.reset(); }
    ~OutPtr() { owner_.reset(raw_); }
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;
    operator typename Ptr::pointer *() { return &raw_; }

  private:
    Ptr& owner_;
    typename Ptr::pointer raw_ = nullptr;
};

template <class Ptr>
OutPtr<Ptr> out(Ptr& owner) {
    return OutPtr<Ptr>(owner);
}

// The message of an error, or the fallback when there is none.
inline const char* error_text(const GErrorPtr& err, const char* fallback = "unknown error") {
    return err && err->message ? err->message : fallback;
}

}  // namespace murro::shell
