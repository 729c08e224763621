// Shapes of the server's answers, as far as the console reads them.

export interface Page<T> {
  items: T[] | null;
  page: number;
  size: number;
  itemsCount: number;
  pagesCount: number;
}

export interface UserCard {
  formatID: string;
  cardID: number | null;
  facilityCode: number | null;
  wiegandData?: string;
  formatName?: string;
}

export interface User {
  id: string;
  login?: string;
  userID: string;
  firstName: string;
  lastName: string;
  title?: string;
  emailAddr: string;
  phoneNum: string;
  department: string;
  recogMode: string;
  lIrisImg?: string;
  rIrisImg?: string;
  isAdmin: boolean;
  isPasswordChangeRequired?: boolean;
  status: string;
  createdVia?: string;
  faceImg: string;
  faceSmallImg: string;
  cards?: UserCard[] | null;
  userDefined1?: string;
  userDefined2?: string;
  userDefined3?: string;
  userDefined4?: string;
  userDefined5?: string;
  createdAt?: string;
  updatedAt?: string;
}

export interface NamedConfig {
  id: string;
  name: string;
}

export interface Device {
  id: string;
  ip?: string;
  status?: string;
  deviceType?: string;
  serialNumber?: string;
  deviceName?: string;
  hardwareVersion?: string;
  softwareVersion?: string;
  androidVersion?: string;
  kernelVersion?: string;
  macAddress?: string;
  namedConfig?: NamedConfig | null;
  availability?: string;
}

export interface DeviceConfig extends Device {
  language: string;
  displayBrightness: number;
  soundVolume: number;
  fakeEyeDetection: boolean;
  lensDetection: boolean;
  dhcp: boolean;
  ipAddress: string;
  subnetMask: string;
  defaultGateway: string;
  dns1: string;
  dns2: string;
  enableWiegandIn: boolean;
  wiegandInFormatIDs: string[] | null;
  wiegandInIgnoreFacilityCode: boolean;
  enableWiegandOut: boolean;
  wiegandOutPulseWidthInterval: string;
  time: string;
  timezone: string;
  automaticDateTime: boolean;
  ntp: string;
  dateformat: number;
}

export interface WiegandFormat {
  id: string;
  name: string;
}

export interface ParityCheck {
  parityType: string;
  parityBit: number;
  parityStart: number;
  parityEnd: number;
  parityMask: number;
}

export interface WiegandFormatFull extends WiegandFormat {
  totalBits: number;
  cardIDStart: number;
  cardIDLen: number;
  facilityCodeStart: number;
  facilityCodeLen: number;
  parityChecks: ParityCheck[] | null;
}

export interface UserField {
  name: string;
  isEnabled: boolean;
}

export type UserFields = Record<"userDefined1" | "userDefined2" | "userDefined3" | "userDefined4" | "userDefined5", UserField>;

export const RECOG_MODES = [
  "Face", "Iris", "Fusion", "FaceAndIris", "FaceOrIris", "Card", "FaceOrCard", "IrisOrCard", "FusionOrCard",
  "FaceAndIrisOrCard", "FaceOrIrisOrCard", "FaceAndCard", "IrisAndCard", "FusionAndCard", "FaceAndIrisAndCard",
  "FaceOrIrisAndCard",
];

export const USER_FIELD_KEYS = ["userDefined1", "userDefined2", "userDefined3", "userDefined4", "userDefined5"] as const;
