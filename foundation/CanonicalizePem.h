// Rebuilds PEM text whose line structure was lost on the way (inside YAML values or JSON
// documents: line breaks removed, blanks replaced or dropped) into proper PEM blocks
// before OpenSSL reads it.
//
// Whitespace (tab, line feed, carriage return, blank) is removed first, then the blocks of
// one kind are cut out by their compact markers ("-----BEGINRSAPRIVATEKEY-----") and
// written back canonically: the marker line with its blanks, the body in lines of 64
// characters, the end line, each line ending with a line feed. The kind is the first that
// fits, in this order: CERTIFICATE (anywhere in the text), RSA PRIVATE KEY (anywhere),
// PUBLIC KEY (at the very start), PRIVATE KEY (at the very start); only blocks of that kind
// are returned. The body is not decoded or checked: OpenSSL judges it.
//
// Texts may hold key material: the working copies are wiped before they are freed; the
// blocks handed out are the caller's to wipe.
//
// Threads: no state; every routine may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "foundation/Status.h"

namespace gardelin::CanonicalizePem {

// Every block of the chosen kind, canonical, in the order found; the text ends at its
// first zero byte. -2 (InvalidParameter) null text or out-list; -3 (InvalidInput) no known
// begin marker; -2 (InvalidParameter) a begin marker without its end marker;
// -5 (ExternalFailure) the text could not be copied. blocks is replaced only on success.
Status SplitBlocks(const char* text, std::vector<std::string>* blocks);
Status SplitBlocks(const std::string& text, std::vector<std::string>* blocks);

// The blocks of SplitBlocks concatenated in order; an empty text when the split fails or
// finds nothing (the caller treats that as text without a PEM block).
std::string Canonicalize(const char* text);
std::string Canonicalize(const std::string& text);

// The extraction of one kind from whitespace-free text: each compact begin marker, the
// body up to the next compact end marker, written as canonical begin line, body lines and
// canonical end line. No begin marker: success with an empty list. -2 (InvalidParameter) for a
// null or empty argument, or a begin marker without an end marker after it (no list is given
// back); -6 (OutOfMemory) out of memory. blocks is replaced only on success.
Status ExtractBlocks(const char* text, const char* compactBegin, const char* compactEnd,
                     const char* canonicalBegin, const char* canonicalEnd, std::vector<std::string>* blocks);

}  // namespace gardelin::CanonicalizePem
