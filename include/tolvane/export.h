// TOLVANE_EXPORT marks the library's public interface: what a shared build
// (libtolvane.so, compiled with hidden visibility by default) exports, and
// nothing else. In a static build it changes nothing.
#ifndef TOLVANE_EXPORT_H_
#define TOLVANE_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define TOLVANE_EXPORT [[gnu::visibility("default")]]
#else
#define TOLVANE_EXPORT
#endif

#endif  // TOLVANE_EXPORT_H_
