// How a stored file is offered in more than one form: the content coding a
// request accepts, and the entity-tag lists of its preconditions.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web {

enum class Coding { Identity, Gzip, Brotli };

// The coding an Accept-Encoding value prefers among those available: the
// highest quality wins, brotli before gzip at equal quality; identity when
// neither is acceptable (q=0, or not named and no "*").
Coding chooseCoding(std::string_view acceptEncoding, bool haveGzip, bool haveBrotli);

// The Content-Encoding token of a coding ("" for identity).
std::string_view codingName(Coding c);

// The entity tag of one coding of a file whose identity tag is `tag`
// ("\"abc\"" gives "\"abc-gz\"" for gzip): each form has a tag of its own.
std::string codingTag(std::string_view tag, Coding c);

// True when an If-Match or If-None-Match value is "*" or lists `tag`. The weak
// comparison ignores a W/ prefix on either side; the strong one matches no
// weak tag.
bool tagListMatches(std::string_view list, std::string_view tag, bool weak);

}  // namespace tarnwick::web
