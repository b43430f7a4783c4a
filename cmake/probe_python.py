# Prints what the build needs to know of the interpreter that runs it, as
# one CMake list: major.minor;the interpreter's path;what tells two
# interpreters apart (its real path and prefix: a virtual environment is
# another interpreter than its base, a pyenv shim the same as its target);
# include directory;extension suffix;site-packages (platlib);site-packages
# relative to an installation prefix;major.minor.micro;"t" for a
# free-threaded build (no global interpreter lock), else nothing. Runs under
# Python 2.7 and 3.x alike.
import os
import sys
import sysconfig

suffix = (sysconfig.get_config_var('EXT_SUFFIX') or
          sysconfig.get_config_var('SO'))
# Where `pip install --prefix P` puts modules: the prefix scheme, with the
# prefix cut off.
relative = sysconfig.get_path('platlib', 'posix_prefix',
                              {'base': '@', 'platbase': '@'})
sys.stdout.write(';'.join([
    '%d.%d' % sys.version_info[:2],
    sys.executable,
    '%s|%s' % (os.path.realpath(sys.executable), sys.prefix),
    sysconfig.get_paths()['include'],
    suffix,
    sysconfig.get_paths()['platlib'],
    relative[2:] if relative.startswith('@/') else relative,
    '%d.%d.%d' % sys.version_info[:3],
    't' if sysconfig.get_config_var('Py_GIL_DISABLED') else '',
]))
