#pragma once
// Key codes. The trigger logic speaks Windows virtual-key codes (the numbers the hotkey
// texts name); the kernel's input devices speak Linux key codes. The map between them
// covers only the keys a hotkey can use: every other Linux code is dropped before the
// trigger logic sees it.
#include <cstdint>
#include <optional>

namespace murro::hotkey {

inline constexpr uint32_t kVkTab = 9;
inline constexpr uint32_t kVkEnter = 13;
inline constexpr uint32_t kVkShift = 16;
inline constexpr uint32_t kVkCtrl = 17;
inline constexpr uint32_t kVkAlt = 18;
inline constexpr uint32_t kVkEsc = 27;
inline constexpr uint32_t kVkSpace = 32;
inline constexpr uint32_t kVkSuper = 91;
inline constexpr uint32_t kVkF1 = 112;

// The virtual key for a Linux key code (left and right modifiers share one), or none
// for a key the hotkey never uses. Letters and digits follow the US layout's positions.
std::optional<uint32_t> vk_from_linux(uint16_t code);

}  // namespace murro::hotkey
