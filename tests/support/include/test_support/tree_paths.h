#pragma once
// The tree's and the build's folders, found at run time from the program's own
// place in the build. A path compiled into an object would tie it to the folder
// it was built in, and a clone in another folder could not take it from the
// compiler cache. The test programs get this header forced in, and their path
// macros expand to these calls: a macro beside a literal is joined with
// std::string(MACRO) + "...".
namespace tsup {
// `rel` below the source tree, or below the build tree. The strings live as
// long as the program.
const char* source_path(const char* rel);
const char* build_path(const char* rel);
}  // namespace tsup
