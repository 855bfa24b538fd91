# comment line
SET NAMES utf8mb4;
INSERT INTO t VALUES (1), /* inline */ (2);
insert into t
values (3);
-- a note for the server
REPLACE INTO t VALUES (4);
DROP TABLE a;
Drop Table b;
ALTER TABLE t ADD COLUMN c INT;
UPDATE t SET c = 1 WHERE a = 2; # trailing
TRUNCATE TABLE t;
XCREATE TABLE broken (
