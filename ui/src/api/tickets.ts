import { serviceRequest } from './service';
import { dataOf, finite, isObject, messageOf, objects, rejectFailEnvelope, trimmed, type Json } from './reply';

export enum TicketLevel {
  Low = 1,
  High = 2,
  Urgent = 3,
}
export enum TicketStatus {
  Open = 0,
  Closed = 1,
}
export enum TicketReplyStatus {
  WaitingStaff = 0,
  StaffReplied = 1,
}

export interface Ticket {
  id: number;
  subject: string;
  level: TicketLevel;
  status: TicketStatus;
  latestMessage: string;
  replyStatus: TicketReplyStatus;
  createdAt: number;
  updatedAt: number;
}

export function mapTicket(raw: Record<string, unknown>): Ticket {
  const level = Number(raw.level);
  return {
    id: typeof raw.id === 'number' ? raw.id : 0,
    subject: trimmed(raw.subject),
    level: level === 2 ? TicketLevel.High : level === 3 ? TicketLevel.Urgent : TicketLevel.Low,
    status: Number(raw.status) === 1 ? TicketStatus.Closed : TicketStatus.Open,
    latestMessage: trimmed(raw.last_reply),
    replyStatus: Number(raw.reply_status) === 1 ? TicketReplyStatus.StaffReplied : TicketReplyStatus.WaitingStaff,
    createdAt: finite(raw.created_at),
    updatedAt: finite(raw.updated_at),
  };
}

/** The account's tickets, as the service lists them. */
export async function fetchTickets(): Promise<Ticket[]> {
  const data = dataOf(await serviceRequest('/user/ticket/fetch'));
  return objects(Array.isArray(data) ? data : []).map(mapTicket);
}

export const SUBJECT_MAX_LENGTH = 80;

export interface TicketMessage {
  id: number;
  message: string;
  isFromUser: boolean;
  /** unix seconds */
  createdAt: number;
}

const yes = (value: unknown) => value === true || value === 1;

export function mapTicketMessage(raw: Json, position: number): TicketMessage {
  return {
    id: typeof raw.id === 'number' ? raw.id : position,
    message: trimmed(raw.message),
    isFromUser: yes(raw.is_me) || yes(raw.from_user),
    createdAt: finite(raw.created_at),
  };
}

export interface TicketThread {
  /** the ticket as this answer tells it, when it does */
  ticket: Ticket | null;
  messages: TicketMessage[];
}

/** Reads a one-ticket answer: either a bare message list or the ticket with its messages. */
export function readTicketThread(data: unknown): TicketThread {
  let rows: unknown[] = [];
  let ticket: Ticket | null = null;
  if (Array.isArray(data)) rows = data;
  else if (isObject(data)) {
    if (Array.isArray(data.message)) rows = data.message;
    if ('subject' in data || 'status' in data) ticket = mapTicket(data);
  }
  return { ticket, messages: objects(rows).map((row, index) => mapTicketMessage(row, index + 1)) };
}

export async function fetchTicketThread(id: number): Promise<TicketThread> {
  return readTicketThread(dataOf(await serviceRequest('/user/ticket/fetch', { query: { id } })));
}

export interface TicketDraft {
  subject: string;
  level: TicketLevel;
  content: string;
}

export interface DraftErrors {
  subject: 'subject_required' | 'subject_too_long' | null;
  content: 'content_required' | null;
}

/** Field errors of a new ticket, as catalogue keys under `tickets`. */
export function checkDraft(draft: Pick<TicketDraft, 'subject' | 'content'>): DraftErrors {
  const subject = draft.subject.trim();
  return {
    subject: subject === '' ? 'subject_required' : Array.from(subject).length > SUBJECT_MAX_LENGTH ? 'subject_too_long' : null,
    content: draft.content.trim() === '' ? 'content_required' : null,
  };
}

/** Files a new ticket and gives its id, or null when the service only says it worked (a stock panel's `true`). */
export async function createTicket(draft: TicketDraft): Promise<number | null> {
  const reply = await serviceRequest('/user/ticket/save', {
    method: 'POST',
    body: { subject: draft.subject.trim(), level: draft.level, message: draft.content.trim() },
  });
  rejectFailEnvelope(reply, 'createTicket failed');
  const data = dataOf(reply);
  if (data === true) return null;
  const id = typeof data === 'number' ? data : isObject(data) ? data.id : undefined;
  if (typeof id !== 'number' || !Number.isFinite(id)) throw new Error(messageOf(reply) ?? 'createTicket: missing id');
  return id;
}

export async function replyTicket(id: number, message: string): Promise<void> {
  const reply = await serviceRequest('/user/ticket/reply', { method: 'POST', body: { id, message: message.trim() } });
  rejectFailEnvelope(reply, 'replyTicket failed');
}

export async function closeTicket(id: number): Promise<void> {
  rejectFailEnvelope(await serviceRequest('/user/ticket/close', { method: 'POST', body: { id } }), 'closeTicket failed');
}
