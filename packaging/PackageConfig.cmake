# Read by cpack before it installs into the package: the settings folder of the package is /etc/xdg,
# whatever XDG_CONFIG_DIRS the machine that builds the package has.
unset(ENV{XDG_CONFIG_DIRS})
