# Tables of the Ostra gateway system's database that Callvane reads.
#
# In production this database belongs to the gateway system; this script creates the
# part of it that Callvane uses, for the demo and the tests. It follows the same rules as
# redezidadordb.sql (OstraDBUpd can run it again to upgrade): one column or key
# definition per line, named keys written as KEY ix_name(col), the key of an
# AUTO_INCREMENT column on its own PRIMARY KEY line, defaults for every column, comments
# only as whole lines starting with the hash sign.

USE zirerovevdb;

# SIM cards. The IMSI begins with the LAIN of the SIM's carrier. LastCVNExtendedUse and
# LastCVNExtendedUseMilliseconds are stamped by Callvane when a routing rule uses the SIM
# (NULL: never used, so it comes first).
CREATE TABLE IF NOT EXISTS simcards (
SIMId INT UNSIGNED NOT NULL AUTO_INCREMENT,
IMSI VARCHAR(20) NOT NULL DEFAULT '',
OwnNumber VARCHAR(32) NOT NULL DEFAULT '',
CarrierSubId INT UNSIGNED NOT NULL DEFAULT 0,
CustId INT UNSIGNED NOT NULL DEFAULT 0,
simcolor INT UNSIGNED NOT NULL DEFAULT 0,
userinfo1 VARCHAR(255) NOT NULL DEFAULT '',
userinfo2 VARCHAR(255) NOT NULL DEFAULT '',
position VARCHAR(32) NOT NULL DEFAULT '',
serialnumber VARCHAR(32) NOT NULL DEFAULT '',
LastCVNExtendedUse TIMESTAMP NULL DEFAULT NULL,
LastCVNExtendedUseMilliseconds INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (SIMId),
KEY ix_simcards_imsi(IMSI),
KEY ix_simcards_ownnumber(OwnNumber),
KEY ix_simcards_last_use(LastCVNExtendedUse, LastCVNExtendedUseMilliseconds)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Gateway ports (controls). A SIM is usable when RemoteStatus and ctrlstatus are 0.
CREATE TABLE IF NOT EXISTS ctrls (
ctrlid INT UNSIGNED NOT NULL AUTO_INCREMENT,
SIMId INT UNSIGNED NULL DEFAULT NULL,
GWId INT UNSIGNED NOT NULL DEFAULT 0,
RemoteStatus INT NOT NULL DEFAULT 0,
ctrlstatus INT NOT NULL DEFAULT 0,
ctrlno INT UNSIGNED NOT NULL DEFAULT 0,
ctrlinfo VARCHAR(255) NOT NULL DEFAULT '',
rssi INT NOT NULL DEFAULT 99,
portaddr VARCHAR(64) NOT NULL DEFAULT '',
PRIMARY KEY (ctrlid),
KEY ix_ctrls_sim(SIMId),
KEY ix_ctrls_gateway(GWId, ctrlno)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Gateways of the gateway system.
CREATE TABLE IF NOT EXISTS gateways (
GatewayId INT UNSIGNED NOT NULL AUTO_INCREMENT,
Name VARCHAR(64) NOT NULL DEFAULT '',
IPAddr VARCHAR(45) NOT NULL DEFAULT '',
SerialNumber VARCHAR(32) NOT NULL DEFAULT '',
NumberOfCtrl INT UNSIGNED NOT NULL DEFAULT 0,
GroupId INT UNSIGNED NOT NULL DEFAULT 0,
gwstatus INT NOT NULL DEFAULT 0,
gwuserinfo1 VARCHAR(255) NOT NULL DEFAULT '',
gwuserinfo2 VARCHAR(255) NOT NULL DEFAULT '',
customer_id INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (GatewayId),
KEY ix_gateways_serial(SerialNumber),
KEY ix_gateways_group(GroupId),
KEY ix_gateways_customer(customer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Gateway groups; each belongs to one customer.
CREATE TABLE IF NOT EXISTS gatewaygroups (
GroupId INT UNSIGNED NOT NULL AUTO_INCREMENT,
GroupName VARCHAR(64) NOT NULL DEFAULT '',
CustId INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (GroupId),
KEY ix_gatewaygroups_customer(CustId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Carriers per customer, identified by LAIN and Sub Id.
CREATE TABLE IF NOT EXISTS carriers (
CarrierId INT UNSIGNED NOT NULL AUTO_INCREMENT,
CarrierName VARCHAR(64) NOT NULL DEFAULT '',
LAIN VARCHAR(16) NOT NULL DEFAULT '',
CarrierSubId INT UNSIGNED NOT NULL DEFAULT 0,
custid INT UNSIGNED NOT NULL DEFAULT 0,
scnumber VARCHAR(32) NOT NULL DEFAULT '',
smscnumber VARCHAR(32) NOT NULL DEFAULT '',
PRIMARY KEY (CarrierId),
KEY ix_carriers_lain(LAIN, CarrierSubId, custid),
KEY ix_carriers_customer(custid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Number prefixes of the carriers.
CREATE TABLE IF NOT EXISTS carriernumbers (
CarrierId INT UNSIGNED NOT NULL DEFAULT 0,
Prefix VARCHAR(32) NOT NULL DEFAULT '',
PRIMARY KEY (CarrierId, Prefix)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Customers of the gateway system.
CREATE TABLE IF NOT EXISTS customer (
CustId INT UNSIGNED NOT NULL AUTO_INCREMENT,
CustName VARCHAR(64) NOT NULL DEFAULT '',
PRIMARY KEY (CustId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Colours that customers give their SIM cards (simcards.simcolor = colorref).
CREATE TABLE IF NOT EXISTS custdefinedcolors (
AutoId INT UNSIGNED NOT NULL AUTO_INCREMENT,
colorref INT UNSIGNED NOT NULL DEFAULT 0,
custid INT UNSIGNED NOT NULL DEFAULT 0,
colorname VARCHAR(64) NOT NULL DEFAULT '',
PRIMARY KEY (AutoId),
KEY ix_custdefinedcolors_color(colorref, custid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# SIP and RADIUS users of the gateway system. SipRadiusPw holds AES_ENCRYPT output.
CREATE TABLE IF NOT EXISTS usertable (
UserId INT UNSIGNED NOT NULL AUTO_INCREMENT,
USER VARCHAR(64) NOT NULL DEFAULT '',
SipRadiusPw VARBINARY(256) NULL DEFAULT NULL,
CustId INT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (UserId),
KEY ix_usertable_user(USER)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Static routes between a dispatcher SIM and an agent SIM.
CREATE TABLE IF NOT EXISTS callroutes (
Id INT UNSIGNED NOT NULL AUTO_INCREMENT,
DispatcherSIMId INT UNSIGNED NOT NULL DEFAULT 0,
AgentSIMId INT UNSIGNED NOT NULL DEFAULT 0,
DispatcherId INT UNSIGNED NOT NULL DEFAULT 0,
AgentId INT UNSIGNED NOT NULL DEFAULT 0,
AgentRestrictUnknown TINYINT UNSIGNED NOT NULL DEFAULT 0,
PRIMARY KEY (Id),
KEY ix_callroutes_dispatcher_sim(DispatcherSIMId),
KEY ix_callroutes_agent_sim(AgentSIMId)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Dispatchers: own number, the SIM used for calls from unknown callers (0: none) and the
# PIN announced to the agent.
CREATE TABLE IF NOT EXISTS dispatcher (
Id INT UNSIGNED NOT NULL AUTO_INCREMENT,
ExternalCallerSIMId INT UNSIGNED NOT NULL DEFAULT 0,
OwnNumber VARCHAR(32) NOT NULL DEFAULT '',
AnnouncementPIN VARCHAR(16) NOT NULL DEFAULT '',
PRIMARY KEY (Id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Agents reached through static routes.
CREATE TABLE IF NOT EXISTS agent (
Id INT UNSIGNED NOT NULL AUTO_INCREMENT,
OwnNumber VARCHAR(32) NOT NULL DEFAULT '',
PRIMARY KEY (Id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

# Callback matching of the routing rules ("Save" and "Restore" run on this database).
# Rows older than three days are removed hourly.
CREATE TABLE IF NOT EXISTS callbackcache (
oad VARCHAR(128) NOT NULL DEFAULT '',
dad VARCHAR(128) NOT NULL DEFAULT '',
SimNumber VARCHAR(64) NOT NULL DEFAULT '',
ts TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
UNIQUE KEY uq_callbackcache_dad_sim(dad, SimNumber),
KEY ix_callbackcache_ts(ts)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
