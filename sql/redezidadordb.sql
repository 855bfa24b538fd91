# Callvane routing database.
#
# Written for a fresh installation and run by OstraDBUpd, which also runs it against an
# existing database to upgrade it: a CREATE TABLE of a table that exists becomes one
# ALTER TABLE ... MODIFY (column) or ADD (key) per definition line. Rules for editing:
# - every column or key definition stands alone on one line; nothing spans lines;
# - key lines begin with PRIMARY, KEY or UNIQUE and every key has a name written directly
#   before its column list, as in KEY ix_name(col), because an existing key is replaced
#   with ALTER TABLE t DROP KEY ix_name, ADD ...;
# - an AUTO_INCREMENT column takes its key from a separate PRIMARY KEY line (on a second
#   run the key is replaced with DROP PRIMARY KEY, ADD PRIMARY KEY in one statement,
#   which keeps the auto column a key at every moment);
# - every column has a default, so inserts that name only some columns work in strict mode;
# - comments only as whole lines starting with the hash sign; no semicolon, hash sign or
#   slash-star inside a statement; the closing line of a table holds no parenthesis.

USE redezidadordb;

# Gateways of the farm. SerialNumber holds the gateway's serial with the prefix QSN.
# Flags bit 4: excluded from routing. GWStatus bit 1: gateway not reporting.
# ChannelReduction: percentage of the free channels that routing may use.
# Names are unique: the import writes a clashing name again as "name (n)".
CREATE TABLE IF NOT EXISTS gateways (
GatewayId INT UNSIGNED NOT NULL AUTO_INCREMENT,
IPAddr VARCHAR(45) NOT NULL DEFAULT '',
Flags INT UNSIGNED NOT NULL DEFAULT 0,
GWStatus INT UNSIGNED NOT NULL DEFAULT 0,
Name VARCHAR(64) NOT NULL DEFAULT '',
SerialNumber VARCHAR(32) NOT NULL DEFAULT '',
MaxSimultaneousChannels INT UNSIGNED NOT NULL DEFAULT 0,
GroupId INT UNSIGNED NOT NULL DEFAULT 1,
CustomerId INT UNSIGNED NOT NULL DEFAULT 0,
ChannelReduction DOUBLE NOT NULL DEFAULT 100,
RadiusResponseIpAddr VARCHAR(45) NOT NULL DEFAULT '',
RemotePort INT UNSIGNED NOT NULL DEFAULT 0,
RemotePassword VARCHAR(128) NOT NULL DEFAULT '',
PRIMARY KEY (GatewayId),
UNIQUE KEY uq_gateways_name(Name),
KEY ix_gateways_serial(SerialNumber),
KEY ix_gateways_ipaddr(IPAddr),
KEY ix_gateways_group(GroupId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Carriers, identified by LAIN and Sub Id (LAIN:SubId).
CREATE TABLE IF NOT EXISTS carriers (
CarrierId INT UNSIGNED NOT NULL AUTO_INCREMENT,
CarrierName VARCHAR(64) NOT NULL DEFAULT '',
LAIN VARCHAR(16) NOT NULL DEFAULT '',
CarrierSubId INT UNSIGNED NOT NULL DEFAULT 0,
PrecedeNumberWithLAIN TINYINT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (CarrierId),
UNIQUE KEY uq_carriers_lain_subid(LAIN, CarrierSubId),
KEY ix_carriers_name(CarrierName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Number prefixes of the carriers. Carriers sharing a prefix are ordered by Priority
# (1 = first). iMNPId names the iMNP server asked for numbers with this prefix.
CREATE TABLE IF NOT EXISTS carrierprefix (
CarrierId INT UNSIGNED NOT NULL DEFAULT 0,
Prefix VARCHAR(32) NOT NULL DEFAULT '',
Priority INT NOT NULL DEFAULT 1,
iMNPId INT UNSIGNED NOT NULL DEFAULT 1,
UNIQUE KEY uq_carrierprefix_carrier_prefix(CarrierId, Prefix),
KEY ix_carrierprefix_prefix(Prefix, Priority)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Customers. CustomerPrefix has NumDigitsCustomerPrefix digits. PriorityOrder lists
# further customer ids, separated by commas, whose gateways the customer may overlap into.
CREATE TABLE IF NOT EXISTS customer (
CustomerId INT UNSIGNED NOT NULL AUTO_INCREMENT,
CustomerName VARCHAR(64) NOT NULL DEFAULT '',
CustomerPrefix VARCHAR(16) NOT NULL DEFAULT '',
MaxOverlapChannels INT UNSIGNED NOT NULL DEFAULT 0,
PriorityOrder VARCHAR(255) NOT NULL DEFAULT '',
PRIMARY KEY (CustomerId),
KEY ix_customer_prefix(CustomerPrefix)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Gateway groups (iMNP groups). The id of a new group is read back by its name.
CREATE TABLE IF NOT EXISTS gatewaygroup (
GroupId INT UNSIGNED NOT NULL AUTO_INCREMENT,
GroupName VARCHAR(64) NOT NULL DEFAULT '',
PRIMARY KEY (GroupId),
UNIQUE KEY uq_gatewaygroup_name(GroupName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Codes (number prefixes or iMNP codes) of the gateway groups. GroupFlag 1 sends the call
# to DirectRoute at once; IsLAIN 1 means the code is a LAIN.
CREATE TABLE IF NOT EXISTS groupdetails (
GroupId INT UNSIGNED NOT NULL DEFAULT 0,
Code VARCHAR(32) NOT NULL DEFAULT '',
Label VARCHAR(64) NOT NULL DEFAULT '',
DirectRoute VARCHAR(255) NOT NULL DEFAULT '',
GroupFlag INT NOT NULL DEFAULT 0,
IsLAIN TINYINT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (GroupId, Code),
KEY ix_groupdetails_code(Code)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Number portability servers; iMNP id 1 is the default server.
CREATE TABLE IF NOT EXISTS imnp (
iMNPId INT UNSIGNED NOT NULL AUTO_INCREMENT,
IPAddress VARCHAR(45) NOT NULL DEFAULT '',
Port INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (iMNPId),
KEY ix_imnp_ipaddress(IPAddress)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Users of RADIUS and SIP requests. The password is kept readable because RADIUS
# password checks and SIP Digest need it.
CREATE TABLE IF NOT EXISTS accesstable (
AccessTableId INT UNSIGNED NOT NULL AUTO_INCREMENT,
UserName VARCHAR(64) NOT NULL DEFAULT '',
Password VARCHAR(128) NOT NULL DEFAULT '',
PRIMARY KEY (AccessTableId),
UNIQUE KEY uq_accesstable_username(UserName)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# RADIUS shared secrets per source address.
CREATE TABLE IF NOT EXISTS nassecrets (
SecretId INT UNSIGNED NOT NULL AUTO_INCREMENT,
IPAddress VARCHAR(45) NOT NULL DEFAULT '',
Secret VARCHAR(128) NOT NULL DEFAULT '',
PRIMARY KEY (SecretId),
KEY ix_nassecrets_ipaddress(IPAddress)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Extended routing rules, evaluated in ascending Priority. currentports is the number of
# usable SIM cards per rule (4294967295 when the selector holds placeholders).
CREATE TABLE IF NOT EXISTS routingrules (
Id INT UNSIGNED NOT NULL AUTO_INCREMENT,
name VARCHAR(128) NOT NULL DEFAULT '',
OAD VARCHAR(255) NOT NULL DEFAULT '',
DAD VARCHAR(255) NOT NULL DEFAULT '',
OHost VARCHAR(255) NOT NULL DEFAULT '',
Selector VARCHAR(1024) NOT NULL DEFAULT '',
Translation VARCHAR(255) NOT NULL DEFAULT '',
Priority INT NOT NULL DEFAULT 0,
StopCheckIfNoSim TINYINT UNSIGNED NOT NULL DEFAULT 0,
priorization VARCHAR(255) NOT NULL DEFAULT '',
AutoAddSelectorQuotes TINYINT UNSIGNED NOT NULL DEFAULT 0,
E164OADTranslate VARCHAR(255) NOT NULL DEFAULT '',
E164DADTranslate VARCHAR(255) NOT NULL DEFAULT '',
CbMatchOpMode VARCHAR(16) NOT NULL DEFAULT '',
SkipIfNotMatch TINYINT UNSIGNED NOT NULL DEFAULT 0,
currentports INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (Id),
KEY ix_routingrules_priority(Priority)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# One row per routing answer: RoutedGW for a redirect, RejectReason for a reject.
# The backup exports whole rows, so the column order is part of the export format.
CREATE TABLE IF NOT EXISTS callstatistics (
CallingParty VARCHAR(128) NOT NULL DEFAULT '',
OriginalCalledParty VARCHAR(128) NOT NULL DEFAULT '',
CalledParty VARCHAR(128) NOT NULL DEFAULT '',
RoutedGW VARCHAR(255) NULL DEFAULT NULL,
RejectReason VARCHAR(128) NULL DEFAULT NULL,
LastUpdate TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
KEY ix_callstatistics_lastupdate(LastUpdate),
KEY ix_callstatistics_called(OriginalCalledParty)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Outcome counters per gateway since the last daily backup, one row per QSN (REPLACE).
CREATE TABLE IF NOT EXISTS gatewaystatistic (
QSN VARCHAR(32) NOT NULL DEFAULT '',
CallAttempts INT UNSIGNED NOT NULL DEFAULT 0,
CallAcceptCount INT UNSIGNED NOT NULL DEFAULT 0,
WrongService INT UNSIGNED NOT NULL DEFAULT 0,
WrongPw INT UNSIGNED NOT NULL DEFAULT 0,
UnknownLAIN INT UNSIGNED NOT NULL DEFAULT 0,
NoChannel INT UNSIGNED NOT NULL DEFAULT 0,
Other INT UNSIGNED NOT NULL DEFAULT 0,
TimeStamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
UNIQUE KEY uq_gatewaystatistic_qsn(QSN),
KEY ix_gatewaystatistic_timestamp(TimeStamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# One row per gateway and day. Read with SELECT *, so it keeps exactly the columns of
# gatewaystatistic in the same order.
CREATE TABLE IF NOT EXISTS dailygatewaystatistic (
QSN VARCHAR(32) NOT NULL DEFAULT '',
CallAttempts INT UNSIGNED NOT NULL DEFAULT 0,
CallAcceptCount INT UNSIGNED NOT NULL DEFAULT 0,
WrongService INT UNSIGNED NOT NULL DEFAULT 0,
WrongPw INT UNSIGNED NOT NULL DEFAULT 0,
UnknownLAIN INT UNSIGNED NOT NULL DEFAULT 0,
NoChannel INT UNSIGNED NOT NULL DEFAULT 0,
Other INT UNSIGNED NOT NULL DEFAULT 0,
TimeStamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
KEY ix_dailygatewaystatistic_qsn_time(QSN, TimeStamp),
KEY ix_dailygatewaystatistic_timestamp(TimeStamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Callback matching of the routing rules: the last calling number per called number
# and SIM number. The rules read and write the gateway system's copy of this table
# (zirerovevdb), which is the one pruned hourly.
CREATE TABLE IF NOT EXISTS callbackcache (
oad VARCHAR(128) NOT NULL DEFAULT '',
dad VARCHAR(128) NOT NULL DEFAULT '',
SimNumber VARCHAR(64) NOT NULL DEFAULT '',
ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
UNIQUE KEY uq_callbackcache_dad_sim(dad, SimNumber),
KEY ix_callbackcache_ts(ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Live calls. Emptied at start-up; stale rows (state 0 after a minute, state 1 after
# half an hour) are removed periodically.
CREATE TABLE IF NOT EXISTS currentcalls (
Id INT UNSIGNED NOT NULL AUTO_INCREMENT,
CallState INT NOT NULL DEFAULT 0,
StatusTime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
PRIMARY KEY (Id),
KEY ix_currentcalls_state_time(CallState, StatusTime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Exactly one row: the schema version and the server's keep-alive stamp.
CREATE TABLE IF NOT EXISTS version (
VersionId TINYINT UNSIGNED NOT NULL DEFAULT 1,
DbVersion VARCHAR(32) NOT NULL DEFAULT '',
IsAliveTime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
PRIMARY KEY (VersionId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO version (VersionId, DbVersion) VALUES (1, '1.0.0.1');
UPDATE version SET DbVersion = '1.0.0.1' WHERE VersionId = 1;
