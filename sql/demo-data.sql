# Demo farm for Callvane: six gateways with 22 SIM cards of three German carriers, two
# customers, one static dispatcher/agent route. Load it with the plain client after both
# schema scripts:
#
#   mariadb -h127.0.0.1 -P<port> -u<user> -p < sql/demo-data.sql
#
# Every row has a fixed id and is written with INSERT IGNORE, so loading the file again
# adds nothing and keeps what the operator changed. Ids agree across both databases:
# gateway 1 is QSN0001 in both, customer 1 and 2 are the same customers, carriers 1 to 4
# are the same LAIN:SubId. Gateways report from 127.0.0.11 to 127.0.0.16; RADIUS
# requests from 127.0.0.1 use the secret demo-secret, users gw-user / demo-pass.

# Key with which the gateway system stores SIP/RADIUS passwords (AES_ENCRYPT). It must be
# the same as Callvane's setting for the gateway system's password key, whose default is
# this value.
SET @sip_radius_key = 'Ostra-Key-01';

# ---------------------------------------------------------------------------------------
# Routing database
# ---------------------------------------------------------------------------------------
USE redezidadordb;

INSERT IGNORE INTO imnp (iMNPId, IPAddress, Port) VALUES
(1, '127.0.0.1', 5555);

INSERT IGNORE INTO nassecrets (SecretId, IPAddress, Secret) VALUES
(1, '127.0.0.1', 'demo-secret');

INSERT IGNORE INTO accesstable (AccessTableId, UserName, Password) VALUES
(1, 'gw-user', 'demo-pass'),
(2, 'sip-trunk', 'trunk-pass');

# Customer prefixes have NumDigitsCustomerPrefix (3) digits; PriorityOrder names the
# customers whose gateways may take overflow calls.
INSERT IGNORE INTO customer (CustomerId, CustomerName, CustomerPrefix, MaxOverlapChannels, PriorityOrder) VALUES
(1, 'Demo Telecom', '101', 4, '2'),
(2, 'Acme Voice', '102', 2, '1');

# Carriers: Telekom 26201, Vodafone 26202, O2 26203, and a second Telekom Sub Id whose
# SIMs take 49151 calls when the first has no free channel (priority 2).
INSERT IGNORE INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, PrecedeNumberWithLAIN) VALUES
(1, 'Telekom', '26201', 1, 0),
(2, 'Vodafone', '26202', 1, 0),
(3, 'O2', '26203', 1, 0),
(4, 'Telekom Prepaid', '26201', 2, 0);

INSERT IGNORE INTO carrierprefix (CarrierId, Prefix, Priority, iMNPId) VALUES
(1, '49151', 1, 1),
(1, '49160', 1, 1),
(1, '49170', 1, 1),
(1, '49171', 1, 1),
(1, '49175', 1, 1),
(2, '49152', 1, 1),
(2, '49162', 1, 1),
(2, '49172', 1, 1),
(2, '49173', 1, 1),
(2, '49174', 1, 1),
(3, '49157', 1, 1),
(3, '49159', 1, 1),
(3, '49163', 1, 1),
(3, '49176', 1, 1),
(3, '49177', 1, 1),
(3, '49178', 1, 1),
(3, '49179', 1, 1),
(4, '49151', 2, 1);

# Gateway groups and their codes (the first NumDigitsPrefix = 5 digits of the called
# number). Group 3 sends Berlin landline calls straight to a PBX (GroupFlag 1).
INSERT IGNORE INTO gatewaygroup (GroupId, GroupName) VALUES
(1, 'Gateway'),
(2, 'Premium'),
(3, 'Berlin PBX');

INSERT IGNORE INTO groupdetails (GroupId, Code, Label, DirectRoute, GroupFlag, IsLAIN) VALUES
(1, '49151', 'Gateway', '', 0, 0),
(1, '49160', 'Gateway', '', 0, 0),
(1, '49170', 'Gateway', '', 0, 0),
(1, '49152', 'Gateway', '', 0, 0),
(1, '49172', 'Gateway', '', 0, 0),
(2, '49176', 'Premium', '', 0, 0),
(2, '49177', 'Premium', '', 0, 0),
(3, '49301', 'BerlinPBX', '127.0.0.20', 1, 0);

# The six gateways, in routing (Flags 0) and not yet marked silent (GWStatus 0).
INSERT IGNORE INTO gateways (GatewayId, IPAddr, Flags, GWStatus, Name, SerialNumber, MaxSimultaneousChannels, GroupId, CustomerId, ChannelReduction, RadiusResponseIpAddr, RemotePort, RemotePassword) VALUES
(1, '127.0.0.11', 0, 0, 'Frankfurt-1', 'QSN0001', 4, 1, 1, 100, '', 0, ''),
(2, '127.0.0.12', 0, 0, 'Frankfurt-2', 'QSN0002', 4, 1, 1, 100, '', 0, ''),
(3, '127.0.0.13', 0, 0, 'Berlin-1', 'QSN0003', 4, 1, 1, 100, '', 0, ''),
(4, '127.0.0.14', 0, 0, 'Munich-1', 'QSN0004', 4, 2, 2, 100, '', 0, ''),
(5, '127.0.0.15', 0, 0, 'Munich-2', 'QSN0005', 4, 2, 2, 100, '', 0, ''),
(6, '127.0.0.16', 0, 0, 'Hamburg-1', 'QSN0006', 2, 1, 1, 100, '', 0, '');

# Extended routing rule: "88" + a LAIN + the number puts the call on the least recently
# used SIM of that carrier (of the caller's customer), dialled through the SIM's port:
# 882620249152123456 goes out on a Vodafone SIM as its port number (two digits) followed by
# 49152123456.
INSERT IGNORE INTO routingrules (Id, name, OAD, DAD, OHost, Selector, Translation, Priority, StopCheckIfNoSim, priorization, AutoAddSelectorQuotes, E164OADTranslate, E164DADTranslate, CbMatchOpMode, SkipIfNotMatch) VALUES
(1, 'SIM by LAIN', '', '^88(2620\\d)(\\d+)$', '', 'sim.lain = {dad.1}', '{ctrls.ctrlno}{dad.2}', 1, 1, '', 1, '', '', '', 0);

# ---------------------------------------------------------------------------------------
# Gateway system database
# ---------------------------------------------------------------------------------------
USE zirerovevdb;

INSERT IGNORE INTO customer (CustId, CustName) VALUES
(1, 'Demo Telecom'),
(2, 'Acme Voice');

INSERT IGNORE INTO usertable (UserId, USER, SipRadiusPw, CustId) VALUES
(1, 'gw-user', AES_ENCRYPT('demo-pass', @sip_radius_key), 1),
(2, 'acme-user', AES_ENCRYPT('acme-pass', @sip_radius_key), 2);

INSERT IGNORE INTO custdefinedcolors (AutoId, colorref, custid, colorname) VALUES
(1, 255, 1, 'red'),
(2, 65280, 1, 'green'),
(3, 16711680, 2, 'blue');

INSERT IGNORE INTO gatewaygroups (GroupId, GroupName, CustId) VALUES
(1, 'Demo Telecom farm', 1),
(2, 'Acme Voice farm', 2);

INSERT IGNORE INTO gateways (GatewayId, Name, IPAddr, SerialNumber, NumberOfCtrl, GroupId, gwstatus, gwuserinfo1, gwuserinfo2, customer_id) VALUES
(1, 'Frankfurt-1', '127.0.0.11', 'QSN0001', 4, 1, 0, 'rack A', 'FRA', 1),
(2, 'Frankfurt-2', '127.0.0.12', 'QSN0002', 4, 1, 0, 'rack A', 'FRA', 1),
(3, 'Berlin-1', '127.0.0.13', 'QSN0003', 4, 1, 0, 'rack B', 'BER', 1),
(4, 'Munich-1', '127.0.0.14', 'QSN0004', 4, 2, 0, 'rack C', 'MUC', 2),
(5, 'Munich-2', '127.0.0.15', 'QSN0005', 4, 2, 0, 'rack C', 'MUC', 2),
(6, 'Hamburg-1', '127.0.0.16', 'QSN0006', 2, 1, 0, 'rack D', 'HAM', 1);

# Carriers per customer; carriers 1 to 4 are the routing database's carriers 1 to 4.
INSERT IGNORE INTO carriers (CarrierId, CarrierName, LAIN, CarrierSubId, custid, scnumber, smscnumber) VALUES
(1, 'Telekom', '26201', 1, 1, '+491710760000', '+491710760000'),
(2, 'Vodafone', '26202', 1, 1, '+491722270333', '+491722270333'),
(3, 'O2', '26203', 1, 1, '+491760000443', '+491760000443'),
(4, 'Telekom Prepaid', '26201', 2, 1, '+491710760000', '+491710760000'),
(5, 'Telekom', '26201', 1, 2, '+491710760000', '+491710760000'),
(6, 'Vodafone', '26202', 1, 2, '+491722270333', '+491722270333'),
(7, 'O2', '26203', 1, 2, '+491760000443', '+491760000443');

INSERT IGNORE INTO carriernumbers (CarrierId, Prefix) VALUES
(1, '49151'), (1, '49160'), (1, '49170'), (1, '49171'), (1, '49175'),
(2, '49152'), (2, '49162'), (2, '49172'), (2, '49173'), (2, '49174'),
(3, '49157'), (3, '49159'), (3, '49163'), (3, '49176'), (3, '49177'), (3, '49178'), (3, '49179'),
(4, '49151'),
(5, '49151'), (5, '49160'), (5, '49170'), (5, '49171'), (5, '49175'),
(6, '49152'), (6, '49162'), (6, '49172'), (6, '49173'), (6, '49174'),
(7, '49157'), (7, '49159'), (7, '49163'), (7, '49176'), (7, '49177'), (7, '49178'), (7, '49179');

# SIM cards: the IMSI begins with the carrier's LAIN; SIM 23 lies in the drawer (no port).
INSERT IGNORE INTO simcards (SIMId, IMSI, OwnNumber, CarrierSubId, CustId, simcolor, userinfo1, userinfo2, position, serialnumber) VALUES
(1, '262014100000001', '+491511240001', 1, 1, 255, 'contract', '', 'GW1-1', '89490101010000000001'),
(2, '262014100000002', '+491511240002', 1, 1, 65280, 'contract', '', 'GW1-2', '89490101020000000002'),
(3, '262024100000003', '+491724540003', 1, 1, 0, 'contract', '', 'GW1-3', '89490201030000000003'),
(4, '262024100000004', '+491724540004', 1, 1, 255, 'contract', '', 'GW1-4', '89490201040000000004'),
(5, '262014100000005', '+491511240005', 1, 1, 65280, 'contract', '', 'GW2-1', '89490102010000000005'),
(6, '262024100000006', '+491724540006', 1, 1, 0, 'contract', '', 'GW2-2', '89490202020000000006'),
(7, '262034100000007', '+491763340007', 1, 1, 255, 'flat', '', 'GW2-3', '89490302030000000007'),
(8, '262034100000008', '+491763340008', 1, 1, 65280, 'flat', '', 'GW2-4', '89490302040000000008'),
(9, '262034100000009', '+491763340009', 1, 1, 0, 'flat', 'external callers', 'GW3-1', '89490303010000000009'),
(10, '262034100000010', '+491763340010', 1, 1, 255, 'flat', '', 'GW3-2', '89490303020000000010'),
(11, '262014100000011', '+491609840011', 2, 1, 65280, 'prepaid', '', 'GW3-3', '89490103030000000011'),
(12, '262014100000012', '+491609840012', 2, 1, 0, 'prepaid', '', 'GW3-4', '89490103040000000012'),
(13, '262014100000013', '+491511240013', 1, 2, 16711680, 'contract', '', 'GW4-1', '89490104010000000013'),
(14, '262014100000014', '+491511240014', 1, 2, 0, 'contract', '', 'GW4-2', '89490104020000000014'),
(15, '262024100000015', '+491724540015', 1, 2, 16711680, 'contract', '', 'GW4-3', '89490204030000000015'),
(16, '262034100000016', '+491763340016', 1, 2, 0, 'flat', '', 'GW4-4', '89490304040000000016'),
(17, '262024100000017', '+491724540017', 1, 2, 16711680, 'contract', '', 'GW5-1', '89490205010000000017'),
(18, '262024100000018', '+491724540018', 1, 2, 0, 'contract', '', 'GW5-2', '89490205020000000018'),
(19, '262034100000019', '+491763340019', 1, 2, 16711680, 'flat', '', 'GW5-3', '89490305030000000019'),
(20, '262034100000020', '+491763340020', 1, 2, 0, 'flat', '', 'GW5-4', '89490305040000000020'),
(21, '262014100000021', '+491511240021', 1, 1, 0, 'contract', 'dispatcher', 'GW6-1', '89490106010000000021'),
(22, '262024100000022', '+491724540022', 1, 1, 255, 'contract', 'agent', 'GW6-2', '89490206020000000022'),
(23, '262014100000023', '+491511240023', 1, 1, 0, 'contract', 'spare', 'drawer', '89490100000000000023');

# Ports: one SIM each; port 4 of Frankfurt-2 is blocked (ctrlstatus 1).
INSERT IGNORE INTO ctrls (ctrlid, SIMId, GWId, RemoteStatus, ctrlstatus, ctrlno, ctrlinfo, rssi, portaddr) VALUES
(1, 1, 1, 0, 0, 1, '', 21, '1/1'),
(2, 2, 1, 0, 0, 2, '', 18, '1/2'),
(3, 3, 1, 0, 0, 3, '', 25, '1/3'),
(4, 4, 1, 0, 0, 4, '', 14, '1/4'),
(5, 5, 2, 0, 0, 1, '', 23, '2/1'),
(6, 6, 2, 0, 0, 2, '', 9, '2/2'),
(7, 7, 2, 0, 0, 3, '', 17, '2/3'),
(8, 8, 2, 0, 1, 4, 'blocked', 27, '2/4'),
(9, 9, 3, 0, 0, 1, '', 12, '3/1'),
(10, 10, 3, 0, 0, 2, '', 19, '3/2'),
(11, 11, 3, 0, 0, 3, '', 22, '3/3'),
(12, 12, 3, 0, 0, 4, '', 16, '3/4'),
(13, 13, 4, 0, 0, 1, '', 24, '4/1'),
(14, 14, 4, 0, 0, 2, '', 11, '4/2'),
(15, 15, 4, 0, 0, 3, '', 20, '4/3'),
(16, 16, 4, 0, 0, 4, '', 26, '4/4'),
(17, 17, 5, 0, 0, 1, '', 15, '5/1'),
(18, 18, 5, 0, 0, 2, '', 13, '5/2'),
(19, 19, 5, 0, 0, 3, '', 28, '5/3'),
(20, 20, 5, 0, 0, 4, '', 10, '5/4'),
(21, 21, 6, 0, 0, 1, '', 22, '6/1'),
(22, 22, 6, 0, 0, 2, '', 19, '6/2');

# Static route: the dispatcher (own number +493012345678) reaches the agent
# (+4916099887766) through the dispatcher SIM 21; the agent calls back through the agent
# SIM 22. Unknown callers of the agent SIM are passed on through SIM 9.
INSERT IGNORE INTO dispatcher (Id, ExternalCallerSIMId, OwnNumber, AnnouncementPIN) VALUES
(1, 9, '+493012345678', '4711');

INSERT IGNORE INTO agent (Id, OwnNumber) VALUES
(1, '+4916099887766');

INSERT IGNORE INTO callroutes (Id, DispatcherSIMId, AgentSIMId, DispatcherId, AgentId, AgentRestrictUnknown) VALUES
(1, 21, 22, 1, 1, 0);
