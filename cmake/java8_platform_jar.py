#!/usr/bin/python3
"""Writes the Java 8 platform API (java.base, java.logging) as a jar of class
files, from the signatures that the JDK keeps in lib/ct.sym for
`javac --release 8`. A shrinker reads it as the platform its input runs on.

The JDK stores them at its own class file version; they carry signatures
only, so they are relabelled as Java 8 class files for a shrinker that reads
no newer ones.

Usage: java8_platform_jar.py CT_SYM OUTPUT_JAR
"""
import sys
import zipfile

MODULES = ('java.base', 'java.logging')
JAVA_8 = (52).to_bytes(2, 'big')


def main(ct_sym, output):
    with zipfile.ZipFile(ct_sym) as src, zipfile.ZipFile(output, 'w', zipfile.ZIP_DEFLATED) as out:
        seen = set()
        for name in src.namelist():
            release, _, rest = name.partition('/')
            module, _, path = rest.partition('/')
            # A directory serves every release whose letter its name holds.
            if '8' not in release or module not in MODULES or not path.endswith('.sig'):
                continue
            target = path[:-len('.sig')] + '.class'
            if target in seen:
                continue
            seen.add(target)
            data = bytearray(src.read(name))
            data[6:8] = JAVA_8
            out.writestr(target, bytes(data))


if __name__ == '__main__':
    main(*sys.argv[1:])
