USE fuzzdb;
CREATE TABLE IF NOT EXISTS gateways (
GatewayId INT UNSIGNED NOT NULL AUTO_INCREMENT,
Name VARCHAR(64) NOT NULL DEFAULT '',
GroupId INT UNSIGNED NOT NULL DEFAULT 1 REFERENCES gatewaygroup(GroupId),
PRIMARY KEY (GatewayId),
UNIQUE KEY uq_name(Name),
KEY ix_group (GroupId),
INDEX (Name),
CONSTRAINT fk_group FOREIGN KEY (GroupId) REFERENCES gatewaygroup(GroupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
create table t2 (a int, b int) engine=InnoDB;
CREATE TABLE t3;
