#pragma once

// Data files the tests share.
namespace hlv::test
{
// The measured KEMAR set Debian's libmysofa1 installs (Gardner and Martin, MIT Media Lab).
inline const char* kemarPath() { return "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"; }
} // namespace hlv::test
