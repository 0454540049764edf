// Owning types for the cJSON trees and the texts the codecs hand around, so
// every exit of a builder or reader releases what it holds.
#ifndef ZELTO_CODEC_OWNED_H
#define ZELTO_CODEC_OWNED_H

#include <cstdlib>
#include <memory>

#include "zelto_api.h"

namespace zelto::codec {

struct TreeDeleter {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
struct TextDeleter {
    void operator()(char* text) const { std::free(text); }
};

// A cJSON tree released with cJSON_Delete.
using Tree = std::unique_ptr<cJSON, TreeDeleter>;
// A text allocated with malloc (a printed request, a strdup copy).
using OwnedText = std::unique_ptr<char, TextDeleter>;

}  // namespace zelto::codec

#endif
