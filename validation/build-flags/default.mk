# Nothing overridden: R's own compilers and flags.
