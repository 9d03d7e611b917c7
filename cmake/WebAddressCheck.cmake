# On Linux the framework starts the browser through a shell command line with
# the address in double quotes: refuse every character the shell still reads
# there, so a configured address can never run a command.
function(hlv_check_web_address setting value)
  if(value MATCHES "[\"$`\\\\]")
    message(FATAL_ERROR
      "${setting} must not contain a double quote, a dollar sign, a backtick or a backslash: \"${value}\"")
  endif()
endfunction()

# Script mode, for the configure check's own test:
#   cmake -DHLV_WEB_ADDRESS=<value> -P WebAddressCheck.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED HLV_WEB_ADDRESS)
  hlv_check_web_address(HLV_WEB_ADDRESS "${HLV_WEB_ADDRESS}")
endif()
