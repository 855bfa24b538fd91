INSERT INTO t VALUES ('a # b', "c /* d */ e"); # tail
INSERT INTO t VALUES ('it''s', 'back\'slash', 'IF NOT EXISTS');
CREATE TABLE IF NOT EXISTS t (c CHAR(9) DEFAULT 'if not exists',
) ENGINE=InnoDB;
INSERT INTO t VALUES ('open

# inside
'); -- it's a note
INSERT INTO t VALUES ('never closed # x
