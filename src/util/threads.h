#pragma once
// Which thread is which, for the rules about who may wait for what. The
// media thread carries every voice and screen stream and must never wait
// for the server lock: a slow handler under it would stall them all.
namespace pelmar {

// Marks (or unmarks) the calling thread as running media work; returns the
// previous mark, for scopes that restore it.
bool setMediaThread(bool on);
// Whether the calling thread runs media work.
bool onMediaThread();

}  // namespace pelmar
