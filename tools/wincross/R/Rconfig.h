/* R's configuration header as a 64-bit Windows build of R has it, for the
 * cross-build: the one header of R's that differs between platforms.  The
 * differences from a Linux R that matter to the package's code: no
 * alloca.h, no visibility attribute (a DLL exports what it lists). */
#ifndef R_RCONFIG_H
#define R_RCONFIG_H

#ifndef R_CONFIG_H

#define HAVE_F77_UNDERSCORE 1
#define IEEE_754 1
#define R_INLINE inline
#define SUPPORT_UTF8 1
#define SUPPORT_MBCS 1
#define ENABLE_NLS 1
#ifdef USE_FC_LEN_T
#define FC_LEN_T size_t
#endif
#define SIZEOF_SIZE_T 8
#define HAVE_UINTPTR_T 1

#endif /* not R_CONFIG_H */

#endif /* not R_RCONFIG_H */
