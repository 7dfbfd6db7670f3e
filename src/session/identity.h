#pragma once
// Who a client is: its P-256 public key (DER SubjectPublicKeyInfo), proven
// by signatures over SHA-256 in the raw 64-byte form (r then s, 32 bytes
// each, big-endian). The user ID is derived from the key alone, so a person
// is the same user on every server.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace pelmar::session {

// What the client signs: the label, then the challenge nonce (hello) or the
// key-agreement public key exactly as sent in "dhKey".
inline constexpr std::string_view helloLabel = "pelmar-hello-v1\n";
inline constexpr std::string_view dhLabel = "pelmar-dh-v1\n";

// The lower-case hex of the first 16 bytes of SHA-256 of the key's DER bytes.
std::string uidOf(std::span<const uint8_t> publicKey);

// Checks `signature` over `message` with `publicKey`. Errors (shown to the
// client): "Некорректный ключ клиента" (not DER SubjectPublicKeyInfo),
// "Поддерживаются только ключи P-256" (another kind of key, or a signature
// that is not 64 bytes), "Подпись ключа не прошла проверку".
Status verifySigned(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                    std::span<const uint8_t> message);

// The hello's proof: key of 1 to 512 bytes, signature of 64, a nonce, else
// "Нет ключа клиента. Обновите PELMAR"; then verifySigned over the hello
// payload. Returns the user ID.
Result<std::string> verifyHello(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                                std::span<const uint8_t> nonce);

}  // namespace pelmar::session
