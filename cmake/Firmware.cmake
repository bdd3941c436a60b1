# Filled in by the firmware build.
