// The docstrings help() shows for the classes' methods and properties: the
// type stub's own (stub_docs.hpp is generated from it by
// stubs/docs_header.py at build time), so the two cannot drift apart.
#pragma once

#include <cstring>

#include "stub_docs.hpp"

namespace zorvi {

// The stub's docstring of cls.member, or null (no docstring) when it has none.
inline const char* doc_of(const char* cls, const char* member)
{
    for (const stub_docs::entry& e : stub_docs::entries) {
        if (std::strcmp(e.cls, cls) == 0 && std::strcmp(e.member, member) == 0) {
            return e.doc;
        }
    }
    return nullptr;
}

}  // namespace zorvi
