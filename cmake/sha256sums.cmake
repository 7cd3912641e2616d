# Writes FOLDER/SHA256SUMS for FOLDER/korvo.exe, as `sha256sum korvo.exe`
# prints it, so that `sha256sum -c` (or a comparison with PowerShell's
# Get-FileHash) checks the download.
#   cmake -DFOLDER=<folder> -P sha256sums.cmake
file(SHA256 "${FOLDER}/korvo.exe" _digest)
file(WRITE "${FOLDER}/SHA256SUMS" "${_digest}  korvo.exe\n")
