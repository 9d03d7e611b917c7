# JUCE 7.0.5's VST3 wrapper trusts the size in a state chunk's private-data
# trailer and reads outside the chunk, and reads whatever value tree the trailer
# holds without bounds; scripts/install-deps.sh patches it
# (scripts/juce-vst3-state-trailer.patch). An unpatched copy is refused, and so
# is one with an earlier version of the patch, which read private data of any
# size (the framework's reader is quadratic in its names).
function(hlv_require_patched_vst3_wrapper)
  set(wrapper "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp")
  file(STRINGS "${wrapper}" bounded REGEX "privateDataSize <= size - trailerOverhead")
  file(STRINGS "${wrapper}" compared REGEX "std::memcmp \\(buffer \\+ size - jucePrivDataIdentifierSize")
  file(STRINGS "${wrapper}" checked REGEX "privateDataSize > 0 && isWellFormedPrivateData \\(buffer \\+ size, privateDataSize\\)")
  file(STRINGS "${wrapper}" counted REGEX "return count <= remaining\\(\\);")
  file(STRINGS "${wrapper}" capped REGEX "if \\(sizeInBytes > PrivateDataCheck::maxBytes\\)")
  file(STRINGS "${wrapper}" limited REGEX "\\+\\+entries > maxEntries \\|\\| ! tree \\(depth \\+ 1\\)")
  if(NOT bounded OR NOT compared OR NOT checked OR NOT counted OR NOT capped OR NOT limited)
    message(FATAL_ERROR "The JUCE copy in ${JUCE_MODULES_DIR} lacks the current VST3 state trailer patch: "
                        "run scripts/install-deps.sh, which applies scripts/juce-vst3-state-trailer.patch.")
  endif()
endfunction()
