#!/usr/bin/env python3
"""Writes an OstraDBUpd script: a USE line, one CREATE TABLE and N single-row INSERTs.

Usage: ostradbupd_gen_script.py OUTPUT.sql [--database NAME] [--rows N]
"""
import argparse


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--database", default="cv_bench_dbupd")
    parser.add_argument("--rows", type=int, default=200_000)
    args = parser.parse_args()
    with open(args.output, "w", encoding="ascii", newline="\n") as out:
        out.write(f"USE {args.database};\n")
        out.write("DROP TABLE IF EXISTS Bench_Rows;\n")
        out.write("# One table, filled row by row.\n")
        out.write("CREATE TABLE IF NOT EXISTS bench_rows (\n"
                  "Id INT UNSIGNED NOT NULL,\n"
                  "Caller VARCHAR(32) NOT NULL DEFAULT '',\n"
                  "Called VARCHAR(32) NOT NULL DEFAULT '',\n"
                  "Gateway VARCHAR(32) NOT NULL DEFAULT '',\n"
                  "Seconds INT UNSIGNED NOT NULL DEFAULT 0,\n"
                  "PRIMARY KEY (Id)\n"
                  ") ENGINE=InnoDB;\n")
        for row in range(1, args.rows + 1):
            out.write(f"INSERT INTO bench_rows (Id, Caller, Called, Gateway, Seconds) VALUES "
                      f"({row}, '4930{row:08d}', '4917{row * 7 % 100000000:08d}', "
                      f"'QSN{row % 64:04d}', {row % 3600});\n")


if __name__ == "__main__":
    main()
