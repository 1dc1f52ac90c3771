// The program's numbered texts. Messaggio(n) loads text n into szBufferMess
// and returns szBufferMess; an unknown number loads the empty text.
#pragma once

namespace zarn::core {

// Number of texts the table can hold (0..55; 20..30 are unused numbers).
inline constexpr int kStringTableSize = 56;

const char* Messaggio(int n);

// The text of number n straight from the table, or nullptr when there is none.
const char* StringTableText(int n);

}  // namespace zarn::core
