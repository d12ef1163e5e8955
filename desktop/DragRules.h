// The checks every attachment drag passes, in the renderer's function and again in the
// host: the request identifier, the attachment's address and its file name; and the private
// folder a dragged file is prepared in. Pure functions except PrepareDragPath.
#pragma once

#include <string>

namespace lorivan::desktop {

inline constexpr std::size_t kLongestAttachmentUrl = 4096;
inline constexpr std::size_t kLongestAttachmentValue = 128;
inline constexpr std::size_t kLongestAttachmentName = 180;
inline constexpr const char* kAttachmentPath = "/ps/ajax-email-klient";

// 36 characters that parse as a GUID once put in braces (8-4-4-4-12 hexadecimal digits).
bool IsGuidText(const std::string& text);

// An attachment download of `origin`: at most 4096 characters, same origin, no control
// character, space, DEL, "#" or backslash, the path "/ps/ajax-email-klient", and a query of
// exactly the names akce (= "stahnout_prilohu"), v (= "2"), id (not empty) and the optional
// id_koncept and id_ucet, each once; id values at most 128 of A-Z a-z 0-9 "_" "-".
bool IsAttachmentUrl(const std::string& origin, const std::string& url);

// A file name that is safe on every desktop (UTF-8 in, counted in characters): 1 to 180
// characters, no space or full stop at either end, no control characters, none of
// " * / : < > ? \ |, and no device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
// LPT1-9 with the superscript digits too) before the first full stop.
bool IsSafeAttachmentName(const std::string& name);

// A fresh private folder for one dragged file: `base`/LorivanDrag/<GUID> (created, mode
// 0700, parents as needed), joined with `name`. Throws std::runtime_error with the internal
// failure text when the folder cannot be made. `base` empty: the temporary folder.
std::string PrepareDragPath(const std::string& name, const std::string& base = {});

// Deletes the file, then its folder when that is empty.
void RemovePreparedFile(const std::string& path);

}  // namespace lorivan::desktop
